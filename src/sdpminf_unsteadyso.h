/*
 * sdpminf_unsteadyso: unsteady subsonic influence coefficients for a
 * source-and-doublet panel method.
 *
 * For harmonic motion at wavenumber K and Mach number M the routine turns the
 * caller's steady influence matrices into unsteady ones: each coefficient of a
 * receiving-point/panel pair is multiplied by the compressible phase factor
 * E = exp(i*phi), phi = -K*(R - M*dx), and the doublet coefficients take the
 * extra terms that the phase adds to the normal derivative.
 *
 * All arrays are row-major doubles owned by the caller; see README.md for the
 * sizes and the layout. Nothing is validated and nothing is reported.
 *
 * This header is plain C99 and C++ so that C, C++, ctypes and MATLAB's
 * loadlibrary can all read it.
 */
#ifndef SDPMINF_UNSTEADYSO_H
#define SDPMINF_UNSTEADYSO_H

/* Expands to the export attribute only while the library itself is built. */
#if defined(SDPMINF_BUILDING_LIBRARY)
#  if defined(_WIN32)
#    define SDPMINF_API __declspec(dllexport)
#  else
#    define SDPMINF_API __attribute__((visibility("default")))
#  endif
#else
#  define SDPMINF_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Receiving points: mc x nc grid (xc, yc, zc).
 * Source-and-doublet panels: mp x np grid (xp, yp, zp, nxp).
 * Doublet-only panels: md x nd grid (xd, yd, zd).
 * flow[0] = K (phase per unit length), flow[1] = M.
 *
 * src_steady, dbl_steady, src_re, src_im, dbl_re, dbl_im:
 *     (mc*nc) x (mp*np) elements, pair (q, s) at q*(mp*np) + s.
 * dd_steady, dd_re, dd_im:
 *     (mc*nc) x (md*nd) elements, pair (q, t) at q*(md*nd) + t.
 *
 * A count of zero or less makes the loops it bounds run no pass. Each
 * influence matrix may have at most 2^31 - 1 elements. Arrays must not
 * overlap. Safe to call concurrently with separate output arrays.
 */
SDPMINF_API void sdpminf_unsteady_subsonic(
    const double *xc, const double *yc, const double *zc,
    const double *xp, const double *yp, const double *zp,
    const double *nxp,
    const double *xd, const double *yd, const double *zd,
    const double *src_steady, const double *dbl_steady,
    const double *dd_steady,
    const double *flow,
    int mc, int nc, int mp, int np, int md, int nd,
    double *src_re, double *src_im,
    double *dbl_re, double *dbl_im,
    double *dd_re, double *dd_im);

#ifdef __cplusplus
}
#endif

#endif /* SDPMINF_UNSTEADYSO_H */
