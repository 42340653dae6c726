// The real dispatch against the plain evaluation of the formulas, on a fixed
// set of cases, and a digest of every output bit. Run natively and under
// emulated CPUs without AVX-512 and without AVX, the digests must agree.
//
// usage: determinism [expected-target]
#include <cstdio>
#include <cstring>
#include <limits>

#include "dispatch.h"
#include "problem.h"

using namespace sdpminf_test;

namespace {

// FNV-1a over the bits of every element.
struct digest {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    void add(const std::vector<double> &v)
    {
        for (double x : v) {
            const std::uint64_t b = bits_of(x);
            for (int i = 0; i < 8; ++i)
                h = (h ^ ((b >> (8 * i)) & 0xff)) * 0x100000001b3ULL;
        }
    }
};

std::vector<problem> cases()
{
    std::vector<problem> all;
    std::mt19937_64 rng(2026);
    const int sizes[][6] = {{1, 1, 1, 1, 1, 1}, {3, 5, 7, 9, 2, 11}, {4, 4, 13, 5, 3, 17},
                            {2, 7, 1, 33, 9, 1}, {5, 3, 6, 6, 0, 4},  {6, 1, 0, 3, 5, 5}};
    const double flows[][2] = {{0.5, 0.3}, {3.0, 0.85}, {-7.5, 0.2}, {4.0e5, 0.5}, {0.0, 0.7}, {1.5, 1.3}};
    for (std::size_t c = 0; c < std::size(sizes); ++c) {
        problem p;
        p.mc = sizes[c][0], p.nc = sizes[c][1], p.mp = sizes[c][2], p.np = sizes[c][3];
        p.md = sizes[c][4], p.nd = sizes[c][5];
        p.resize();
        p.fill_random(rng);
        p.flow[0] = flows[c][0], p.flow[1] = flows[c][1];
        // Far receiving points: phases for the exact reduction.
        if (!p.xc.empty())
            p.xc[0] = 3.0e7, p.yc.back() = -1.0e15;
        // Non-finite and extreme values in a few places.
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double inf = std::numeric_limits<double>::infinity();
        if (p.xp.size() > 2)
            p.xp[1] = nan, p.nxp[2] = inf;
        if (p.dd_steady.size() > 3)
            p.dd_steady[3] = -inf, p.zd[0] = 1e300;
        if (p.src_steady.size() > 5)
            p.src_steady[5] = nan, p.dbl_steady[4] = -0.0;
        all.push_back(p);
    }
    return all;
}

} // namespace

int main(int argc, char **argv)
{
    const char *target = sdpminf::target_name(sdpminf::active_target());
    int failed = 0, passed = 0;
    digest d;
    for (const problem &p : cases()) {
        const outputs got = p.run(), want = p.reference();
        for (const auto m : {&outputs::src_re, &outputs::src_im, &outputs::dbl_re, &outputs::dbl_im,
                             &outputs::dd_re, &outputs::dd_im}) {
            d.add(got.*m);
            (first_bit_difference(got.*m, want.*m) == -1 ? passed : failed) += 1;
        }
    }
    std::printf("target: %s\ndigest: %016llx\n", target, static_cast<unsigned long long>(d.h));
    if (argc > 1 && std::strcmp(argv[1], target) != 0) {
        std::printf("expected target %s\n", argv[1]);
        ++failed;
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
