/* A library with the routine's name and signature that gives other bits
 * (zeros): the self-test must say DIFFERS and exit with status 1. */
#include "routine_slots.h"

void sdpminf_unsteady_subsonic(SDPMINF_PARAMETERS)
{
    struct sdpminf_slots s;
    long long nq, na, nb, i;
    int k;
    SDPMINF_STORE_PARAMETERS(s);
    nq = sdpminf_points_of(&s, SDPMINF_RECEIVING);
    na = sdpminf_points_of(&s, SDPMINF_SOURCE_DOUBLET);
    nb = sdpminf_points_of(&s, SDPMINF_DOUBLET_ONLY);
    for (k = 0; k < SDPMINF_OUTPUTS; ++k)
        for (i = 0; i < sdpminf_output_size(k, nq, na, nb); ++i)
            s.out[k][i] = 0.0;
}
