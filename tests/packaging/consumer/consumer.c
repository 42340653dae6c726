/* A program built against the installed library, with find_package or pkg-config. */
#include <math.h>
#include <stdio.h>

#include "sdpminf_unsteadyso.h"

int main(void)
{
    /* Receiving point (1, 0, 0), panel at the origin, K = 1, M = 0.5: phi = -0.5. */
    const double xc = 1.0, zero = 0.0, flow[2] = {1.0, 0.5}, one = 1.0;
    double o[6];
    sdpminf_unsteady_subsonic(&xc, &zero, &zero, &zero, &zero, &zero, &zero, &zero, &zero, &zero,
                              &one, &one, &one, flow, 1, 1, 1, 1, 1, 1, &o[0], &o[1], &o[2], &o[3],
                              &o[4], &o[5]);
    if (fabs(o[0] - 0.8775825618903728) > 1e-15 || fabs(o[1] + 0.479425538604203) > 1e-15) {
        printf("consumer: wrong result %.17g %.17g\n", o[0], o[1]);
        return 1;
    }
    printf("consumer: ok\n");
    return 0;
}
