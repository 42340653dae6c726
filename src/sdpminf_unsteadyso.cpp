// sdpminf_unsteady_subsonic: the library's one routine.
//
// Gathers the arguments by slot (routine_slots.h) into call_args
// (call_args.h), reading the flow pair once, then runs the traversal
// (kernel.h) on the best target this CPU supports (dispatch.h), in the
// library's own floating-point environment (fp_env.h). Each output element
// depends only on its own pair and is written exactly once; no input is
// written and no output is read.

#include "sdpminf_unsteadyso.h"

#include "dispatch.h"
#include "fp_env.h"

extern "C" SDPMINF_API void sdpminf_unsteady_subsonic(
    const double *xc, const double *yc, const double *zc, const double *xp, const double *yp,
    const double *zp, const double *nxp, const double *xd, const double *yd, const double *zd,
    const double *src_steady, const double *dbl_steady, const double *dd_steady, const double *flow,
    int mc, int nc, int mp, int np, int md, int nd, double *src_re, double *src_im, double *dbl_re,
    double *dbl_im, double *dd_re, double *dd_im)
{
    using namespace sdpminf;

    // The flow pair is read once, before any loop, whatever the counts.
    const sdpminf_slots slots = {
        {xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd, src_steady, dbl_steady, dd_steady},
        flow,
        {mc, nc, mp, np, md, nd},
        {src_re, src_im, dbl_re, dbl_im, dd_re, dd_im}};
    const call_args a = routine_args(slots);
    // The computation is the out-of-line call below, so none of it can move
    // outside the scope of the environment.
    const fp_env_scope env;
    active_target().run(a);
}
