// Many threads calling the routine at once, from the very first call of the
// process (so they also race to choose the compiled path), on shared
// read-only inputs with separate outputs: every result equals the
// single-threaded one bit for bit. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "problem.h"

using namespace sdpminf_test;

TEST(Concurrency, SixteenThreadsGiveTheSingleThreadedBits)
{
    std::mt19937_64 rng(16);
    const problem p = random_problem(rng, 5, 5, 7, 9, 4, 6, 0.0, 0.0);
    const double flows[][2] = {{0.5, 0.3}, {2.0, 0.8}, {-3.0, 0.1}, {7.0e6, 0.5}};
    constexpr std::size_t n_threads = 16, rounds = 12;

    std::vector<outputs> got(n_threads, outputs(p));
    std::vector<int> mismatches(n_threads, 0);
    std::vector<outputs> want;
    std::atomic<std::size_t> ready{0};
    {
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < n_threads; ++t)
            threads.emplace_back([&, t] {
                problem mine = p; // same values; the flow differs per round
                ready.fetch_add(1);
                while (ready.load() < n_threads) {
                }
                for (std::size_t r = 0; r < rounds; ++r) {
                    const auto &f = flows[(t + r) % 4];
                    mine.flow[0] = f[0], mine.flow[1] = f[1];
                    // the shared problem's arrays, this thread's flow
                    sdpminf_slots s = p.slots(got[t]);
                    s.flow = mine.flow;
                    sdpminf_call(sdpminf_unsteady_subsonic, &s);
                    const outputs ref = mine.reference();
                    if (!bit_differences(got[t], ref).empty())
                        ++mismatches[t];
                }
            });
        for (std::thread &th : threads)
            th.join();
    }
    for (const auto &f : flows) {
        problem single = p;
        single.flow[0] = f[0], single.flow[1] = f[1];
        want.push_back(single.run());
    }
    for (std::size_t t = 0; t < n_threads; ++t) {
        EXPECT_EQ(mismatches[t], 0) << "thread " << t;
        // The last round of thread t ran flow (t + rounds - 1) % 4.
        const outputs &w = want[(t + rounds - 1) % 4];
        EXPECT_SAME_BITS(got[t], w) << "thread " << t;
    }
}
