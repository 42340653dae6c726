// A C++ host linked against sdpminf_unsteadyso.so at build time, through the
// public header only: the export resolves by its plain C name.
#include <cmath>
#include <cstdio>
#include <type_traits>

#include "sdpminf_unsteadyso.h"

// The header's pointer type is exactly that of its declaration, and its
// version is the project's.
static_assert(std::is_same_v<decltype(&sdpminf_unsteady_subsonic), sdpminf_unsteady_subsonic_fn>);
static_assert(SDPMINF_UNSTEADYSO_VERSION_MAJOR == SDPMINF_EXPECTED_VERSION_MAJOR &&
              SDPMINF_UNSTEADYSO_VERSION_MINOR == SDPMINF_EXPECTED_VERSION_MINOR &&
              SDPMINF_UNSTEADYSO_VERSION_PATCH == SDPMINF_EXPECTED_VERSION_PATCH);

int main()
{
    // Receiving point (1, 0, 0), panel at the origin, K = 1, M = 0.5:
    // dx = R = 1 and phi = -0.5, so src_re + i src_im = 2 exp(-0.5 i).
    const double xc = 1.0, zero = 0.0, nxp = 0.6, flow[2] = {1.0, 0.5};
    const double src_steady = 2.0, dbl_steady = -1.0, dd_steady = 3.0;
    double o[6];
    sdpminf_unsteady_subsonic(&xc, &zero, &zero, &zero, &zero, &zero, &nxp, &zero, &zero, &zero,
                              &src_steady, &dbl_steady, &dd_steady, flow, 1, 1, 1, 1, 1, 1, &o[0],
                              &o[1], &o[2], &o[3], &o[4], &o[5]);
    const double want[6] = {2 * std::cos(-0.5),  2 * std::sin(-0.5), -1.6446634236570976,
                            -0.9247065604203933, 4.071024301483727,  1.1944710698585093};
    int failed = 0;
    for (int k = 0; k < 6; ++k)
        if (!(std::fabs(o[k] - want[k]) <= 4e-16 * std::fabs(want[k]))) {
            std::fprintf(stderr, "link_host: output %d is %.17g, want %.17g\n", k, o[k], want[k]);
            failed = 1;
        }
    std::printf("link_host: %s\n", failed ? "FAILED" : "ok");
    return failed;
}
