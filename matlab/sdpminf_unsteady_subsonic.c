/*
 * MEX host of sdpminf_unsteadyso for MATLAB and GNU Octave:
 *
 *   [src, dbl, dd] = sdpminf_unsteady_subsonic(xc, yc, zc, xp, yp, zp, nxp, ...
 *                        xd, yd, zd, src_steady, dbl_steady, dd_steady, K, M)
 *
 * MATLAB's own arrays, in MATLAB's own (column-major) order:
 *
 *   xc, yc, zc         receiving points, any matrices of one size [mc, nc];
 *                      point q = (i-1) + (j-1)*mc is xc(i, j), i.e. xc(q+1)
 *   xp, yp, zp, nxp    source-and-doublet panels, one size [mp, np];
 *                      panel s = (k-1) + (l-1)*mp is xp(k, l)
 *   xd, yd, zd         doublet-only panels, one size [md, nd]; panel t likewise
 *   src_steady,        [Nc, Na] with pair (q, s) at (q+1, s+1), or 4-D
 *   dbl_steady         [mc, nc, mp, np] with pair (q, s) at (i, j, k, l):
 *                      both put pair (q, s) at linear index q + s*Nc + 1
 *   dd_steady          [Nc, Nb] or [mc, nc, md, nd], pair (q, t) alike
 *   K, M               real double scalars; NaN and +-Inf are allowed and
 *                      make every output NaN, as in the library
 *
 * with Nc = mc*nc, Na = mp*np, Nb = md*nd. An empty panel set is [] for its
 * grids and steady matrices. src, dbl and dd are complex double arrays of
 * the size of src_steady, dbl_steady and dd_steady, holding exactly the bits
 * the library writes (NaN, +-Inf and -0 included): real(src) is src_re,
 * imag(src) is src_im, and so on.
 *
 * The library itself numbers the same pair q*Na + s, row-major: the host
 * hands it the grids as they lie in memory (so its receiving point q is
 * MATLAB's linear index q above) and moves the matrices between the two
 * orders a block of receiving points at a time, so the copies take a few MB
 * whatever the problem's size. Each block is one call of the routine.
 *
 * Every argument is checked before anything is computed; a bad one raises
 * an error with one of the identifiers sdpminf:nargin, sdpminf:nargout,
 * sdpminf:badClass, sdpminf:notReal, sdpminf:badSize, sdpminf:tooLarge.
 *
 * Build: mkoctfile --mex (Octave) or mex -R2017b or -R2018a (MATLAB), linked
 * against sdpminf_unsteadyso.so; docs/packaging.md has the lines.
 */
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "mex.h"
#include "sdpminf_unsteadyso.h"

/* Octave 7's loader misses the marker that mkoctfile -R2018a writes, so it
 * gives such a MEX file arrays of the separate layout, half the size the
 * interleaved code writes: memory corruption. Octave takes the separate
 * real and imaginary API, which every Octave and MATLAB runs. */
#if MX_HAS_INTERLEAVED_COMPLEX && defined(HAVE_OCTAVE)
#error "build the MEX host for Octave without -R2018a (mkoctfile --mex alone)"
#endif

enum { XC, YC, ZC, XP, YP, ZP, NXP, XD, YD, ZD, SRC, DBL, DD, K_ARG, M_ARG, N_ARGS };

static const char *const arg_names[N_ARGS] = {"xc",         "yc",         "zc",        "xp", "yp",
                                              "zp",         "nxp",        "xd",        "yd", "zd",
                                              "src_steady", "dbl_steady", "dd_steady", "K",  "M"};

/* Receiving-point/panel pairs per call of the routine, about. */
#define BLOCK_PAIRS 65536u
/* Receiving points per block at least, so that a row of a MATLAB matrix is
 * read and written a cache line at a time. */
#define BLOCK_MIN_POINTS 8u

/* "2x3x4" */
static void format_size(const mxArray *a, char *buf, size_t len)
{
    const mwSize nd = mxGetNumberOfDimensions(a);
    const mwSize *d = mxGetDimensions(a);
    size_t used = 0;
    mwSize k;
    buf[0] = '\0';
    for (k = 0; k < nd && used + 1 < len; ++k) {
        const int n =
            snprintf(buf + used, len - used, "%s%llu", k ? "x" : "", (unsigned long long)d[k]);
        if (n < 0)
            break;
        used += (size_t)n;
    }
}

static void check_class(const mxArray *const *prhs)
{
    int k;
    for (k = 0; k < N_ARGS; ++k) {
        const mxArray *a = prhs[k];
        if (!mxIsDouble(a) || mxIsSparse(a))
            mexErrMsgIdAndTxt("sdpminf:badClass", "%s must be a full double array, not %s%s",
                              arg_names[k], mxIsSparse(a) ? "sparse " : "", mxGetClassName(a));
        if (mxIsComplex(a))
            mexErrMsgIdAndTxt("sdpminf:notReal", "%s must be real, not complex", arg_names[k]);
    }
}

/* The grids of one set: matrices of one size; returns their element count. */
static size_t check_grid(const mxArray *const *prhs, int first, int count, mwSize dims[2])
{
    char a_size[64], b_size[64];
    int k;
    for (k = first; k < first + count; ++k)
        if (mxGetNumberOfDimensions(prhs[k]) != 2) {
            format_size(prhs[k], a_size, sizeof a_size);
            mexErrMsgIdAndTxt("sdpminf:badSize", "%s must be a matrix, not of size %s",
                              arg_names[k], a_size);
        }
    dims[0] = (mwSize)mxGetM(prhs[first]);
    dims[1] = (mwSize)mxGetN(prhs[first]);
    for (k = first + 1; k < first + count; ++k)
        if (mxGetM(prhs[k]) != (size_t)dims[0] || mxGetN(prhs[k]) != (size_t)dims[1]) {
            format_size(prhs[first], a_size, sizeof a_size);
            format_size(prhs[k], b_size, sizeof b_size);
            mexErrMsgIdAndTxt("sdpminf:badSize", "%s must have the size of %s (%s), not %s",
                              arg_names[k], arg_names[first], a_size, b_size);
        }
    return mxGetNumberOfElements(prhs[first]);
}

/* A steady matrix: [Nc, Npanels], [mc, nc, mp, np] (MATLAB drops trailing
 * ones), or [] when it has no element. */
static void check_steady(const mxArray *const *prhs, int k, const mwSize rdims[2], size_t n_rcv,
                         const mwSize pdims[2], size_t n_pan)
{
    const mwSize nd = mxGetNumberOfDimensions(prhs[k]);
    const mwSize *d = mxGetDimensions(prhs[k]);
    const mwSize want4[4] = {rdims[0], rdims[1], pdims[0], pdims[1]};
    char got[64];
    int as_4d = nd <= 4, i;
    if (nd == 2 && (size_t)d[0] == n_rcv && (size_t)d[1] == n_pan)
        return;
    for (i = 0; i < 4 && as_4d; ++i)
        as_4d = ((mwSize)i < nd ? d[i] : 1) == want4[i];
    if (as_4d)
        return;
    if (mxIsEmpty(prhs[k]) && nd == 2 && d[0] == 0 && d[1] == 0 && (n_rcv == 0 || n_pan == 0))
        return;
    format_size(prhs[k], got, sizeof got);
    mexErrMsgIdAndTxt("sdpminf:badSize",
                      "%s must be %llu x %llu (points x panels) or %llu x %llu x %llu x %llu, "
                      "not %s",
                      arg_names[k], (unsigned long long)n_rcv, (unsigned long long)n_pan,
                      (unsigned long long)want4[0], (unsigned long long)want4[1],
                      (unsigned long long)want4[2], (unsigned long long)want4[3], got);
}

static void check_scalar(const mxArray *const *prhs, int k)
{
    if (mxGetNumberOfElements(prhs[k]) != 1) {
        char got[64];
        format_size(prhs[k], got, sizeof got);
        mexErrMsgIdAndTxt("sdpminf:badSize", "%s must be a scalar, not of size %s", arg_names[k],
                          got);
    }
}

/* The data of an array, or a valid address when it has no element. */
static const double *data_of(const mxArray *a)
{
    static const double none = 0.0;
    return mxGetNumberOfElements(a) ? mxGetPr(a) : &none;
}

/* One complex output: where to write the block's real and imaginary parts. */
struct output {
    mxArray *array;
#if MX_HAS_INTERLEAVED_COMPLEX
    mxComplexDouble *z;
#else
    double *re, *im;
#endif
};

static void output_make(struct output *o, const mxArray *like)
{
    o->array = mxCreateNumericArray(mxGetNumberOfDimensions(like), mxGetDimensions(like),
                                    mxDOUBLE_CLASS, mxCOMPLEX);
#if MX_HAS_INTERLEAVED_COMPLEX
    o->z = mxGetComplexDoubles(o->array);
#else
    o->re = mxGetPr(o->array);
    o->im = mxGetPi(o->array);
#endif
}

/* Rows q0 .. q0+nq-1 of a MATLAB matrix (element (q, s) at q + s*n_rcv)
 * into a row-major block (element (r, s) at r*n_pan + s). */
static void gather(double *blk, const double *m, size_t n_rcv, size_t n_pan, size_t q0, size_t nq)
{
    size_t s, r;
    for (s = 0; s < n_pan; ++s)
        for (r = 0; r < nq; ++r)
            blk[r * n_pan + s] = m[q0 + r + s * n_rcv];
}

static void scatter(struct output *o, const double *re, const double *im, size_t n_rcv,
                    size_t n_pan, size_t q0, size_t nq)
{
    size_t s, r;
    for (s = 0; s < n_pan; ++s)
        for (r = 0; r < nq; ++r) {
            const size_t e = q0 + r + s * n_rcv, b = r * n_pan + s;
#if MX_HAS_INTERLEAVED_COMPLEX
            o->z[e].real = re[b];
            o->z[e].imag = im[b];
#else
            o->re[e] = re[b];
            o->im[e] = im[b];
#endif
        }
}

/* The output itself, or, when every imaginary part is zero, the same values
 * through complex(): Octave turns a complex array whose imaginary parts are
 * all zero into a real one on return, which would lose the sign of a -0 and
 * make the class depend on the values. */
static mxArray *output_finish(struct output *o)
{
    const size_t n = mxGetNumberOfElements(o->array);
    mxArray *parts[2], *z;
    double *re, *im;
    size_t e;
    for (e = 0; e < n; ++e)
#if MX_HAS_INTERLEAVED_COMPLEX
        if (o->z[e].imag != 0.0)
#else
        if (o->im[e] != 0.0)
#endif
            return o->array;
    parts[0] = mxCreateNumericArray(mxGetNumberOfDimensions(o->array), mxGetDimensions(o->array),
                                    mxDOUBLE_CLASS, mxREAL);
    parts[1] = mxCreateNumericArray(mxGetNumberOfDimensions(o->array), mxGetDimensions(o->array),
                                    mxDOUBLE_CLASS, mxREAL);
    re = mxGetPr(parts[0]);
    im = mxGetPr(parts[1]);
    for (e = 0; e < n; ++e) {
#if MX_HAS_INTERLEAVED_COMPLEX
        re[e] = o->z[e].real;
        im[e] = o->z[e].imag;
#else
        re[e] = o->re[e];
        im[e] = o->im[e];
#endif
    }
    mxDestroyArray(o->array);
    mexCallMATLAB(1, &z, 2, parts, "complex");
    mxDestroyArray(parts[0]);
    mxDestroyArray(parts[1]);
    return z;
}

void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    mwSize rdims[2], adims[2], bdims[2];
    size_t n_rcv, na, nb, block, q0, k;
    double flow[2];
    double *scratch = NULL, *in_src, *in_dbl, *in_dd, *out[6];
    struct output res[3];
    int n_out;

    if (nrhs != N_ARGS)
        mexErrMsgIdAndTxt("sdpminf:nargin",
                          "needs 15 arguments (xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd, "
                          "src_steady, dbl_steady, dd_steady, K, M), got %d",
                          nrhs);
    if (nlhs > 3)
        mexErrMsgIdAndTxt("sdpminf:nargout", "gives at most 3 outputs (src, dbl, dd), not %d",
                          nlhs);
    check_class(prhs);
    n_rcv = check_grid(prhs, XC, 3, rdims);
    na = check_grid(prhs, XP, 4, adims);
    nb = check_grid(prhs, XD, 3, bdims);
    /* The routine takes each panel set as one row of int counts, and each
     * call's matrices of at most INT_MAX elements. */
    if (na > INT_MAX || nb > INT_MAX)
        mexErrMsgIdAndTxt("sdpminf:tooLarge", "a panel set may have at most %d panels, not %llu",
                          INT_MAX, (unsigned long long)(na > INT_MAX ? na : nb));
    check_steady(prhs, SRC, rdims, n_rcv, adims, na);
    check_steady(prhs, DBL, rdims, n_rcv, adims, na);
    check_steady(prhs, DD, rdims, n_rcv, bdims, nb);
    check_scalar(prhs, K_ARG);
    check_scalar(prhs, M_ARG);
    flow[0] = mxGetScalar(prhs[K_ARG]);
    flow[1] = mxGetScalar(prhs[M_ARG]);

    n_out = nlhs < 1 ? 1 : nlhs;
    for (k = 0; k < (size_t)n_out; ++k)
        output_make(&res[k], prhs[SRC + k]);

    block = BLOCK_PAIRS / (na + nb + 1);
    if (block < BLOCK_MIN_POINTS)
        block = BLOCK_MIN_POINTS;
    if (na && block > INT_MAX / na)
        block = INT_MAX / na;
    if (nb && block > INT_MAX / nb)
        block = INT_MAX / nb;
    if (block > n_rcv)
        block = n_rcv;
    if (block * (na + nb) > 0) {
        scratch = (double *)mxMalloc(block * (6 * na + 3 * nb) * sizeof(double));
        in_src = scratch;
        in_dbl = in_src + block * na;
        in_dd = in_dbl + block * na;
        out[0] = in_dd + block * nb;
        for (k = 1; k < 6; ++k)
            out[k] = out[k - 1] + block * (k <= 4 ? na : nb);
        for (q0 = 0; q0 < n_rcv; q0 += block) {
            const size_t nq = n_rcv - q0 < block ? n_rcv - q0 : block;
            gather(in_src, data_of(prhs[SRC]), n_rcv, na, q0, nq);
            gather(in_dbl, data_of(prhs[DBL]), n_rcv, na, q0, nq);
            gather(in_dd, data_of(prhs[DD]), n_rcv, nb, q0, nq);
            sdpminf_unsteady_subsonic(data_of(prhs[XC]) + q0, data_of(prhs[YC]) + q0,
                                      data_of(prhs[ZC]) + q0, data_of(prhs[XP]), data_of(prhs[YP]),
                                      data_of(prhs[ZP]), data_of(prhs[NXP]), data_of(prhs[XD]),
                                      data_of(prhs[YD]), data_of(prhs[ZD]), in_src, in_dbl, in_dd,
                                      flow, 1, (int)nq, 1, (int)na, 1, (int)nb, out[0], out[1],
                                      out[2], out[3], out[4], out[5]);
            for (k = 0; k < (size_t)n_out; ++k)
                scatter(&res[k], out[2 * k], out[2 * k + 1], n_rcv, k < 2 ? na : nb, q0, nq);
        }
        mxFree(scratch);
    }
    for (k = 0; k < (size_t)n_out; ++k)
        plhs[k] = output_finish(&res[k]);
}
