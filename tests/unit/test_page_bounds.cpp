// No access outside the caller's arrays: every array sits against an
// inaccessible page, ending at its last byte (or starting at its first), and
// the inputs are read-only. Any read or write past an end faults.
#include <gtest/gtest.h>

#include <string>

#include "dispatch.h"
#include "problem.h"

using namespace sdpminf_test;
using target_id = const sdpminf::target_info *;

namespace {

struct bounds_case {
    target_id target;
    bool at_end;
};

void PrintTo(const bounds_case &c, std::ostream *os)
{
    *os << c.target->name << (c.at_end ? " at the end" : " at the start");
}

class PageBounds : public ::testing::TestWithParam<bounds_case> {};

TEST_P(PageBounds, NoAccessPastAnyArray)
{
    const bounds_case c = GetParam();
    if (!c.target->supported())
        GTEST_SKIP() << "this CPU cannot run " << c.target->name;
    std::mt19937_64 rng(4242);
    std::uniform_int_distribution<int> size(1, 11);
    for (int k = 0; k < 12; ++k) {
        int n[SDPMINF_COUNTS];
        for (int &x : n)
            x = size(rng);
        const problem p = random_problem(rng, n[0], n[1], n[2], n[3], n[4], n[5], 2.5, 0.4);
        const fenced_inputs in(p, c.at_end);
        std::deque<fenced> out;
        double *out_ptrs[SDPMINF_OUTPUTS];
        for (int o = 0; o < SDPMINF_OUTPUTS; ++o) {
            out.emplace_back(sz(sdpminf_output_size(o, p.nq(), p.na(), p.nb())), c.at_end);
            out_ptrs[o] = out.back().data();
        }
        c.target->run(sdpminf::routine_args(in.slots(p, out_ptrs)));
        // The reference's guard elements are not part of the fenced outputs.
        outputs got, want = p.reference();
        for (int o = 0; o < SDPMINF_OUTPUTS; ++o) {
            want[o].resize(want[o].size() - k_guard);
            got[o] = out[sz(o)].contents();
        }
        EXPECT_SAME_BITS(got, want) << "case " << k;
    }
}

std::vector<bounds_case> all_cases()
{
    std::vector<bounds_case> v;
    for (const sdpminf::target_info &t : sdpminf::targets())
        for (bool at_end : {true, false})
            v.push_back({&t, at_end});
    return v;
}

INSTANTIATE_TEST_SUITE_P(All, PageBounds, ::testing::ValuesIn(all_cases()), [](const auto &test) {
    return std::string(test.param.target->name) + (test.param.at_end ? "_end" : "_start");
});

} // namespace
