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

    std::vector<outputs> got(n_threads, outputs(p.nq() * p.na(), p.nq() * p.nb()));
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
                    sdpminf_unsteady_subsonic(
                        p.xc.data(), p.yc.data(), p.zc.data(), p.xp.data(), p.yp.data(),
                        p.zp.data(), p.nxp.data(), p.xd.data(), p.yd.data(), p.zd.data(),
                        p.src_steady.data(), p.dbl_steady.data(), p.dd_steady.data(), mine.flow,
                        p.mc, p.nc, p.mp, p.np, p.md, p.nd, got[t].src_re.data(),
                        got[t].src_im.data(), got[t].dbl_re.data(), got[t].dbl_im.data(),
                        got[t].dd_re.data(), got[t].dd_im.data());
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
        EXPECT_EQ(first_bit_difference(got[t].dbl_im, w.dbl_im), -1) << "thread " << t;
        EXPECT_EQ(first_bit_difference(got[t].dd_re, w.dd_re), -1) << "thread " << t;
    }
}
