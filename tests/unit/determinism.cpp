// The cases of the reference digest on every compiled target this CPU
// supports: each target must give the committed digest, and every case must
// equal the plain evaluation of the formulas element by element, which says
// where a difference is. Targets the CPU lacks are named as skipped.
//
// With --target, the dispatch must also have chosen that target: under an
// emulated CPU this shows that the choice really ran. With --only, just that
// target runs, and the exit status is 77 (skipped) where it is unsupported.
//
// usage: determinism --expect HEX [--target NAME] [--only NAME]
#include <cstdio>
#include <cstring>
#include <string>

#include "digest_cases.h"
#include "dispatch.h"
#include "problem.h"

using namespace sdpminf_test;

namespace {

const sdpminf::target_info *current = nullptr;

problem as_problem(const digest_problem &d)
{
    problem p;
    p.mc = d.mc, p.nc = d.nc, p.mp = d.mp, p.np = d.np, p.md = d.md, p.nd = d.nd;
    p.flow[0] = d.flow[0], p.flow[1] = d.flow[1];
    for (int k = 0; k < SDPMINF_INPUTS; ++k)
        (p.*k_input_members[k]).assign(d.in[k], d.in[k] + d.in_n[k]);
    return p;
}

// Runs every case on the current target; returns the digest and counts the
// cases that differ from the plain evaluation.
std::uint64_t run_cases(int &differing)
{
    std::uint64_t h = DIGEST_START;
    for (int c = 0; c < digest_problem_count(); ++c) {
        digest_problem d;
        digest_problem_make(c, &d);
        current->run(sdpminf::routine_args(digest_problem_slots(&d)));
        h = digest_problem_outputs(h, &d);
        const outputs want = as_problem(d).reference();
        for (int k = 0; k < SDPMINF_OUTPUTS; ++k) {
            const std::vector<double> &w = want[k];
            const std::vector<double> got(d.out[k], d.out[k] + d.out_n[k]);
            const std::vector<double> ref(w.begin(), w.begin() + d.out_n[k]);
            const std::int64_t e = first_bit_difference(got, ref);
            if (e >= 0) {
                std::printf("  case %d: %s[%lld] differs from the plain evaluation\n", c,
                            sdpminf_output_name(k), static_cast<long long>(e));
                ++differing;
            }
        }
        digest_problem_free(&d);
    }
    return h;
}

} // namespace

int main(int argc, char **argv)
{
    std::string expect, expect_target, only;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--expect") == 0)
            expect = argv[i + 1];
        else if (std::strcmp(argv[i], "--target") == 0)
            expect_target = argv[i + 1];
        else if (std::strcmp(argv[i], "--only") == 0)
            only = argv[i + 1];
    }
    if (expect.empty()) {
        std::fprintf(stderr, "usage: determinism --expect HEX [--target NAME] [--only NAME]\n");
        return 2;
    }
    constexpr int skipped_status = 77;
    int failed = 0, ran = 0;
    const char *chosen = sdpminf::active_target().name;
    std::printf("dispatch chooses: %s\n", chosen);
    if (!expect_target.empty() && expect_target != chosen) {
        std::printf("FAILED: expected dispatch to choose %s\n", expect_target.c_str());
        ++failed;
    }
    for (const sdpminf::target_info &t : sdpminf::targets()) {
        current = &t;
        const char *name = t.name;
        if (!only.empty() && only != name)
            continue;
        if (!t.supported()) {
            std::printf("skipped %s: this CPU or OS does not support it\n", name);
            if (!only.empty())
                return skipped_status;
            continue;
        }
        ++ran;
        int differing = 0;
        char buf[17];
        digest_format(run_cases(differing), buf);
        const bool ok = expect == buf && differing == 0;
        std::printf("ran %s: digest %s%s\n", name, buf, ok ? "" : "  FAILED");
        digest_differs(name, buf, expect.c_str());
        failed += !ok;
    }
    if (ran == 0 && !only.empty()) {
        std::printf("FAILED: no target is named %s\n", only.c_str());
        ++failed;
    }
    return failed == 0 ? 0 : 1;
}
