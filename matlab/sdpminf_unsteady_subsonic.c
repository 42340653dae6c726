/*
 * MEX host of sdpminf_unsteadyso for MATLAB and GNU Octave. What it takes
 * and gives is documented for its users in its help file,
 * sdpminf_unsteady_subsonic.m; which arguments and results it has, their
 * names, panel sets and forms, comes from the routine's slots (mex_slots.h),
 * so neither is listed here.
 *
 * Layout: the library numbers pair (q, s) q*Na + s, row-major, where MATLAB
 * holds it at q + s*Nc. The host hands the library the grids as they lie in
 * memory (so the library's receiving point q is MATLAB's linear index) and
 * moves the matrices between the two orders a tile at a time, TILE_POINTS
 * receiving points by at most TILE_PANELS panels of one set, each tile
 * gathered once and computed for every flow, so the copies stay in a core's
 * cache whatever the problem's size. Each tile and flow is one call of the
 * routine, with the tile's receiving points as a 1 x nq grid, its panels as
 * a 1 x ns grid and no panel of the other sets. A panel set is computed only
 * when a result asked for is of it.
 *
 * Threads: the host's threads split the receiving points into even ranges
 * of whole tiles; they call nothing of MATLAB's, and every mx* call is made
 * by MATLAB's thread, before or after them. The library keeps no threads:
 * these are the host's.
 *
 * Every argument is checked before anything is computed; the errors'
 * identifiers are listed in the help file.
 *
 * Build: mkoctfile --mex (Octave) or mex -R2017b or -R2018a (MATLAB), linked
 * against sdpminf_unsteadyso.so; docs/packaging.md has the lines.
 */
#include <limits.h>
#include <math.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif
#ifdef __linux__
#include <stdint.h>
#include <sys/mman.h>
#endif

#include "mex.h"
#include "mex_slots.h"

/* Octave 7's loader misses the marker that mkoctfile -R2018a writes, so it
 * gives such a MEX file arrays of the separate layout, half the size the
 * interleaved code writes: memory corruption. Octave takes the separate
 * real and imaginary API, which every Octave and MATLAB runs. */
#if MX_HAS_INTERLEAVED_COMPLEX && defined(HAVE_OCTAVE)
#error "build the MEX host for Octave without -R2018a (mkoctfile --mex alone)"
#endif

static const char *arg_name(int k) { return mex_arg_name(k, NULL); }

/* Receiving points per tile: one cache line of each column of a MATLAB
 * matrix is read or written at a time. */
#define TILE_POINTS 8u
/* Panels per tile, at most: a tile's steady inputs and outputs (8 x 512
 * doubles, 32 KiB, each) stay in a core's L2 cache between the gather, the
 * routine and the scatter. */
#define TILE_PANELS 512u
/* Pairs (times flows) a thread gets at least: fewer, and starting it costs
 * more than it saves. */
#define THREAD_MIN_PAIRS 32768u
#define MAX_THREADS 256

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
                              arg_name(k), mxIsSparse(a) ? "sparse " : "", mxGetClassName(a));
        if (mxIsComplex(a))
            mexErrMsgIdAndTxt("sdpminf:notReal", "%s must be real, not complex", arg_name(k));
    }
}

/* Whether input k is one of the grids of point grid g. */
static int is_grid_of(int k, int g) { return !sdpminf_input_is_matrix(k) && mex_input_set(k) == g; }

/* The grids of point grid g: matrices of one size; returns their element
 * count. */
static size_t check_grid(const mxArray *const *prhs, int g, mwSize dims[2])
{
    char a_size[64], b_size[64];
    int k, first = -1;
    for (k = 0; k < SDPMINF_INPUTS; ++k)
        if (is_grid_of(k, g) && mxGetNumberOfDimensions(prhs[k]) != 2) {
            format_size(prhs[k], a_size, sizeof a_size);
            mexErrMsgIdAndTxt("sdpminf:badSize", "%s must be a matrix, not of size %s", arg_name(k),
                              a_size);
        }
    for (k = 0; k < SDPMINF_INPUTS; ++k) {
        if (!is_grid_of(k, g))
            continue;
        if (first < 0) {
            first = k;
            dims[0] = (mwSize)mxGetM(prhs[first]);
            dims[1] = (mwSize)mxGetN(prhs[first]);
        } else if (mxGetM(prhs[k]) != (size_t)dims[0] || mxGetN(prhs[k]) != (size_t)dims[1]) {
            format_size(prhs[first], a_size, sizeof a_size);
            format_size(prhs[k], b_size, sizeof b_size);
            mexErrMsgIdAndTxt("sdpminf:badSize", "%s must have the size of %s (%s), not %s",
                              arg_name(k), arg_name(first), a_size, b_size);
        }
    }
    return mxGetNumberOfElements(prhs[first]);
}

/* A steady matrix: [Nc, Npanels], [mc, nc, mp, np] (MATLAB drops trailing
 * ones), or [] when it has no element. Gives the dimensions of one flow of
 * its output: its own for the 2-D form, all four for the 4-D one. */
static size_t check_steady(const mxArray *const *prhs, int k, const mwSize rdims[2], size_t n_rcv,
                           const mwSize pdims[2], size_t n_pan, mwSize out_dims[4])
{
    const mwSize nd = mxGetNumberOfDimensions(prhs[k]);
    const mwSize *d = mxGetDimensions(prhs[k]);
    const mwSize want4[4] = {rdims[0], rdims[1], pdims[0], pdims[1]};
    char got[64];
    int as_4d = nd <= 4, i;
    if (nd == 2 && (((size_t)d[0] == n_rcv && (size_t)d[1] == n_pan) ||
                    (d[0] == 0 && d[1] == 0 && (n_rcv == 0 || n_pan == 0)))) {
        out_dims[0] = d[0], out_dims[1] = d[1];
        return 2;
    }
    for (i = 0; i < 4 && as_4d; ++i)
        as_4d = ((mwSize)i < nd ? d[i] : 1) == want4[i];
    if (as_4d) {
        memcpy(out_dims, want4, sizeof want4);
        return 4;
    }
    format_size(prhs[k], got, sizeof got);
    mexErrMsgIdAndTxt("sdpminf:badSize",
                      "%s must be %llu x %llu (points x panels) or %llu x %llu x %llu x %llu, "
                      "not %s",
                      arg_name(k), (unsigned long long)n_rcv, (unsigned long long)n_pan,
                      (unsigned long long)want4[0], (unsigned long long)want4[1],
                      (unsigned long long)want4[2], (unsigned long long)want4[3], got);
    return 0;
}

/* K or M: a scalar, a vector or []; returns its number of elements. */
static size_t check_flow_vector(const mxArray *const *prhs, int k)
{
    const mwSize *d = mxGetDimensions(prhs[k]);
    if (mxGetNumberOfDimensions(prhs[k]) != 2 || (d[0] > 1 && d[1] > 1)) {
        char got[64];
        format_size(prhs[k], got, sizeof got);
        mexErrMsgIdAndTxt("sdpminf:badSize", "%s must be a scalar or a vector, not of size %s",
                          arg_name(k), got);
    }
    return mxGetNumberOfElements(prhs[k]);
}

/* Neither NaN nor +-Inf (without isfinite, which some C libraries' headers
 * turn into a conversion warning). */
static int is_finite(double v) { return v - v == 0.0; }

/* The flow pairs (K, M), F of them: each finite and subsonic. */
static double *read_flows(const mxArray *const *prhs, size_t *n_flows)
{
    const size_t nk = check_flow_vector(prhs, K_ARG), nm = check_flow_vector(prhs, M_ARG);
    const double *k_in = mxGetPr(prhs[K_ARG]), *m_in = mxGetPr(prhs[M_ARG]);
    size_t f, n;
    double *flows;
    if (nk != nm && nk != 1 && nm != 1)
        mexErrMsgIdAndTxt("sdpminf:badSize",
                          "K and M must have one number of elements, or one be a scalar, "
                          "not %llu and %llu",
                          (unsigned long long)nk, (unsigned long long)nm);
    n = nk == 1 ? nm : nk;
    flows = (double *)mxMalloc((n ? n : 1) * 2 * sizeof(double));
    for (f = 0; f < n; ++f) {
        const double K = k_in[nk == 1 ? 0 : f], M = m_in[nm == 1 ? 0 : f];
        const char *bad = !is_finite(K)   ? "K is not finite"
                          : !is_finite(M) ? "M is not finite"
                          : fabs(M) >= 1  ? "M is not subsonic: the method needs |M| < 1"
                                          : NULL;
        if (bad)
            mexErrMsgIdAndTxt(is_finite(K) && is_finite(M) ? "sdpminf:notSubsonic"
                                                           : "sdpminf:notFinite",
                              "flow %llu of %llu (K = %g, M = %g): %s", (unsigned long long)f + 1,
                              (unsigned long long)n, K, M, bad);
        flows[2 * f] = K;
        flows[2 * f + 1] = M;
    }
    *n_flows = n;
    return flows;
}

/* The number that function gives, or 0 where it cannot be called. */
static int threads_from(const char *function)
{
    mxArray *n = NULL, *err = mexCallMATLABWithTrap(1, &n, 0, NULL, function);
    int threads = 0;
    if (err)
        mxDestroyArray(err);
    else if (n) {
        if (mxIsNumeric(n) && mxGetNumberOfElements(n) == 1) {
            const double v = mxGetScalar(n);
            threads = v >= 1 && v <= MAX_THREADS ? (int)v : v > MAX_THREADS ? MAX_THREADS : 0;
        }
        mxDestroyArray(n);
    }
    return threads;
}

/* maxNumCompThreads, else (an Octave without it) nproc, else 1. */
static int default_threads(void)
{
    int threads = threads_from("maxNumCompThreads");
    if (!threads)
        threads = threads_from("nproc");
    return threads ? threads : 1;
}

/* The options after K and M: 'threads', n. */
static int read_threads(int nrhs, const mxArray *const *prhs)
{
    char name[16];
    double v;
    size_t k;
    if (nrhs == N_ARGS)
        return default_threads();
    if (!mxIsChar(prhs[N_ARGS]) || mxGetString(prhs[N_ARGS], name, sizeof name) != 0)
        name[0] = '\0';
    for (k = 0; name[k]; ++k) /* option names ignore case, as MATLAB's own */
        name[k] = (char)(name[k] >= 'A' && name[k] <= 'Z' ? name[k] - 'A' + 'a' : name[k]);
    if (strcmp(name, "threads") != 0)
        mexErrMsgIdAndTxt("sdpminf:badOption", "the only option after M is 'threads'");
    v = mxIsNumeric(prhs[N_ARGS + 1]) && !mxIsComplex(prhs[N_ARGS + 1]) &&
                mxGetNumberOfElements(prhs[N_ARGS + 1]) == 1
            ? mxGetScalar(prhs[N_ARGS + 1])
            : 0.0;
    if (!(v >= 1) || v != floor(v))
        mexErrMsgIdAndTxt("sdpminf:badOption",
                          "'threads' must be a real scalar, a whole number of 1 or more");
    return v > MAX_THREADS ? MAX_THREADS : (int)v;
}

/* The data of an array, or a valid address when it has no element. */
static const double *data_of(const mxArray *a)
{
    static const double none = 0.0;
    return mxGetNumberOfElements(a) ? mxGetPr(a) : &none;
}

/* One complex output: where to write its real and imaginary parts. */
struct output {
    mxArray *array;
    size_t flow_elements; /* elements of one flow */
#if MX_HAS_INTERLEAVED_COMPLEX
    mxComplexDouble *z;
#else
    double *re, *im;
#endif
};

/* Asks Linux for transparent huge pages for an output the threads are about
 * to write for the first time, as numpy does for its large arrays: where
 * they are only given on request (enabled = madvise, Debian's default),
 * faulting in 4 KiB pages otherwise costs about as much as the whole
 * computation. Advice only: it changes no byte. */
static void advise_huge_pages(void *p, size_t bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const uintptr_t page = 4096, begin = ((uintptr_t)p + page - 1) & ~(page - 1),
                    end = ((uintptr_t)p + bytes) & ~(page - 1);
    if (bytes >= (4u << 20) && end > begin)
        (void)madvise((void *)begin, end - begin, MADV_HUGEPAGE);
#else
    (void)p, (void)bytes;
#endif
}

static void output_make(struct output *o, const mwSize *dims, size_t nd, size_t n_flows)
{
    mwSize d[5];
    size_t k;
    memcpy(d, dims, nd * sizeof d[0]);
    o->flow_elements = 1;
    for (k = 0; k < nd; ++k)
        o->flow_elements *= (size_t)dims[k];
    if (n_flows != 1)
        d[nd++] = (mwSize)n_flows;
    o->array = mxCreateUninitNumericArray((mwSize)nd, d, mxDOUBLE_CLASS, mxCOMPLEX);
#if MX_HAS_INTERLEAVED_COMPLEX
    o->z = mxGetComplexDoubles(o->array);
    advise_huge_pages(o->z, o->flow_elements * n_flows * sizeof *o->z);
#else
    o->re = mxGetPr(o->array);
    o->im = mxGetPi(o->array);
    advise_huge_pages(o->re, o->flow_elements * n_flows * sizeof *o->re);
    advise_huge_pages(o->im, o->flow_elements * n_flows * sizeof *o->im);
#endif
}

/* The output itself, or, when every imaginary part is zero, the same values
 * through complex(): Octave turns a complex array whose imaginary parts are
 * all zero into a real one on return, which would lose the sign of a -0 and
 * make the class depend on the values. */
static mxArray *output_finish(struct output *o, int any_imag)
{
    const size_t n = mxGetNumberOfElements(o->array);
    mxArray *parts[2], *z;
    double *re, *im;
    size_t e;
    if (any_imag)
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

/* Everything the threads read: raw pointers and counts only. */
struct job {
    const double *in[SDPMINF_INPUTS]; /* the data of each input slot */
    size_t n_points[SDPMINF_SETS];    /* the receiving points, each set's panels */
    int computes[SDPMINF_SETS];       /* whether a result asked for is of panel set g */
    const double *flows;              /* K and M of each flow */
    size_t n_flows;
    struct output *res; /* the results asked for, in slot order */
    int n_out;
    size_t scratch_tiles; /* a thread's tiles of TILE_POINTS x TILE_PANELS */
};

struct worker {
    const struct job *job;
    size_t q_begin, q_end;   /* its receiving points */
    double *scratch;         /* job->scratch_tiles tiles */
    int any_imag[N_RESULTS]; /* whether an imaginary part of result r is nonzero */
};

/* For gather and scatter: inlined into the loop over a tile's slots, GCC 12
 * gives them 7% more instructions (callgrind, the wing on one thread). */
#if defined(__GNUC__)
#define NOT_INLINED __attribute__((noinline))
#elif defined(_MSC_VER)
#define NOT_INLINED __declspec(noinline)
#else
#define NOT_INLINED
#endif

/* E(0); ...; E(7): a whole tile's column, written out so that every
 * compiler unrolls it (as a loop, at -O2, it takes twice the time). */
#define SDPMINF_EIGHT(E) E(0), E(1), E(2), E(3), E(4), E(5), E(6), E(7)
typedef char tile_points_are_eight[TILE_POINTS == 8 ? 1 : -1];

/* Points q0 .. q0+nq-1 and panels s0 .. s0+ns-1 of a MATLAB matrix (element
 * (q, s) at q + s*n_rcv) into a row-major tile (element (r, s) at r*ns + s). */
NOT_INLINED static void gather(double *tile, const double *m, size_t n_rcv, size_t q0, size_t nq,
                               size_t s0, size_t ns)
{
    size_t s, r;
    for (s = 0; s < ns; ++s) {
        const double *col = m + (s0 + s) * n_rcv + q0;
        double *t = tile + s;
        if (nq == TILE_POINTS) {
#define SDPMINF_GATHER(r) t[(r)*ns] = col[r]
            SDPMINF_EIGHT(SDPMINF_GATHER);
#undef SDPMINF_GATHER
        } else
            for (r = 0; r < nq; ++r)
                t[r * ns] = col[r];
    }
}

/* The tile's real and imaginary parts into the same elements of a complex
 * output; returns whether an imaginary part was nonzero. */
NOT_INLINED static int scatter(const struct output *o, size_t flow, const double *re,
                               const double *im, size_t n_rcv, size_t q0, size_t nq, size_t s0,
                               size_t ns)
{
    const size_t first = flow * o->flow_elements + q0;
    size_t s, r, e;
    int nonzero = 0;
    for (e = 0; e < nq * ns; ++e)
        nonzero |= im[e] != 0.0;
    for (s = 0; s < ns; ++s) {
        const size_t at = first + (s0 + s) * n_rcv;
        const double *re_s = re + s, *im_s = im + s;
#if MX_HAS_INTERLEAVED_COMPLEX
        mxComplexDouble *z = o->z + at;
#define SDPMINF_PUT(r) (z[r].real = re_s[(r)*ns], z[r].imag = im_s[(r)*ns])
#else
        double *o_re = o->re + at, *o_im = o->im + at;
#define SDPMINF_PUT(r) (o_re[r] = re_s[(r)*ns], o_im[r] = im_s[(r)*ns])
#endif
        if (nq == TILE_POINTS) {
            SDPMINF_EIGHT(SDPMINF_PUT);
        } else
            for (r = 0; r < nq; ++r)
                SDPMINF_PUT(r);
#undef SDPMINF_PUT
    }
    return nonzero;
}

/* The tiles a thread needs: one that stands for the arrays of the sets a
 * call leaves out (no panel of them is read or written), then, for the
 * set that needs most, one for each of its matrices and of its outputs. */
static size_t scratch_tiles(void)
{
    size_t most = 0, n;
    int g;
    for (g = 0; g < SDPMINF_SETS; ++g) {
        n = (size_t)(sdpminf_set_matrices((enum sdpminf_slot_set)g) +
                     sdpminf_set_outputs((enum sdpminf_slot_set)g));
        most = n > most ? n : most;
    }
    return 1 + most;
}

/* One tile of panel set `set`, for every flow: the set's matrices gathered
 * into tiles, its outputs written to tiles, every other set without
 * panels. */
static void run_tile(struct worker *w, int set, size_t q0, size_t nq, size_t s0, size_t ns)
{
    const struct job *j = w->job;
    const size_t tile = TILE_POINTS * TILE_PANELS, n_rcv = j->n_points[SDPMINF_RECEIVING];
    const double *none = w->scratch;
    double *next = w->scratch + tile, *first_out;
    struct sdpminf_slots a;
    size_t f;
    int k, g, r;
    for (k = 0; k < SDPMINF_INPUTS; ++k) {
        g = mex_input_set(k);
        if (g == SDPMINF_RECEIVING)
            a.in[k] = j->in[k] + q0;
        else if (g != set)
            a.in[k] = none;
        else if (!sdpminf_input_is_matrix(k))
            a.in[k] = j->in[k] + s0;
        else {
            gather(next, j->in[k], n_rcv, q0, nq, s0, ns);
            a.in[k] = next;
            next += tile;
        }
    }
    for (g = 0; g < SDPMINF_SETS; ++g) {
        const int in_call = g == SDPMINF_RECEIVING || g == set;
        a.count[2 * g] = in_call;
        a.count[2 * g + 1] = !in_call ? 0 : g == set ? (int)ns : (int)nq;
    }
    first_out = next;
    for (k = 0; k < SDPMINF_OUTPUTS; ++k)
        if (mex_output_set(k) == set) {
            a.out[k] = next;
            next += tile;
        } else
            a.out[k] = first_out;
    for (f = 0; f < j->n_flows; ++f) {
        a.flow = j->flows + 2 * f;
        sdpminf_call(sdpminf_unsteady_subsonic, &a);
        for (r = 0; r < j->n_out; ++r)
            if (mex_result_set(r) == set)
                w->any_imag[r] |=
                    scatter(&j->res[r], f, a.out[2 * r], a.out[2 * r + 1], n_rcv, q0, nq, s0, ns);
    }
}

static void run_range(struct worker *w)
{
    const struct job *j = w->job;
    size_t q0, s0;
    int set;
    for (q0 = w->q_begin; q0 < w->q_end; q0 += TILE_POINTS) {
        const size_t nq = w->q_end - q0 < TILE_POINTS ? w->q_end - q0 : TILE_POINTS;
        for (set = 0; set < SDPMINF_SETS; ++set)
            for (s0 = 0; j->computes[set] && s0 < j->n_points[set]; s0 += TILE_PANELS)
                run_tile(w, set, q0, nq, s0,
                         j->n_points[set] - s0 < TILE_PANELS ? j->n_points[set] - s0 : TILE_PANELS);
    }
}

#ifdef _WIN32
typedef HANDLE thread_handle;
static DWORD WINAPI thread_main(LPVOID w)
{
    run_range((struct worker *)w);
    return 0;
}
static int thread_start(thread_handle *t, struct worker *w)
{
    *t = CreateThread(NULL, 0, thread_main, w, 0, NULL);
    return *t != NULL;
}
static void thread_join(thread_handle t)
{
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
}
#else
typedef pthread_t thread_handle;
static void *thread_main(void *w)
{
    run_range((struct worker *)w);
    return NULL;
}
static int thread_start(thread_handle *t, struct worker *w)
{
    return pthread_create(t, NULL, thread_main, w) == 0;
}
static void thread_join(thread_handle t) { pthread_join(t, NULL); }
#endif

/* Runs the job on up to `threads` threads, this one included: even ranges
 * of whole tiles of receiving points. A thread that cannot be started
 * leaves its range to this one. */
static void run_job(const struct job *j, int threads, int any_imag[N_RESULTS])
{
    const size_t n_rcv = j->n_points[SDPMINF_RECEIVING];
    const size_t tiles = (n_rcv + TILE_POINTS - 1) / TILE_POINTS;
    struct worker workers[MAX_THREADS];
    thread_handle handles[MAX_THREADS];
    int started[MAX_THREADS];
    size_t n = (size_t)threads, w, panels = 0, work;
    int k;
    for (k = 0; k < SDPMINF_SETS; ++k)
        panels += j->computes[k] ? j->n_points[k] : 0;
    work = n_rcv * panels * j->n_flows;
    if (n > work / THREAD_MIN_PAIRS)
        n = work / THREAD_MIN_PAIRS;
    if (n > tiles)
        n = tiles;
    if (n < 1)
        n = 1;
    for (w = 0; w < n; ++w) {
        size_t end = (w + 1) * tiles / n * TILE_POINTS;
        workers[w].job = j;
        workers[w].q_begin = w * tiles / n * TILE_POINTS;
        workers[w].q_end = end < n_rcv ? end : n_rcv;
        workers[w].scratch =
            (double *)mxMalloc(j->scratch_tiles * TILE_POINTS * TILE_PANELS * sizeof(double));
        memset(workers[w].any_imag, 0, sizeof workers[w].any_imag);
    }
    for (w = 1; w < n; ++w)
        started[w] = thread_start(&handles[w], &workers[w]);
    run_range(&workers[0]);
    for (w = 1; w < n; ++w)
        if (started[w])
            thread_join(handles[w]);
        else
            run_range(&workers[w]);
    for (w = 0; w < n; ++w) {
        for (k = 0; k < N_RESULTS; ++k)
            any_imag[k] |= workers[w].any_imag[k];
        mxFree(workers[w].scratch);
    }
}

void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    mwSize grid_dims[SDPMINF_SETS][2], form_dims[SDPMINF_INPUTS][4];
    size_t form_nd[SDPMINF_INPUTS], n_flows;
    struct output res[N_RESULTS];
    struct job job;
    int n_out, threads, k, g, any_imag[N_RESULTS] = {0};
    char list[MEX_LIST_LEN];

    if (nrhs != N_ARGS && nrhs != N_ARGS + 2)
        mexErrMsgIdAndTxt("sdpminf:nargin",
                          "needs %d arguments (%s), then optionally 'threads', n; got %d", N_ARGS,
                          mex_name_list(list, N_ARGS, mex_arg_name), nrhs);
    if (nlhs > N_RESULTS)
        mexErrMsgIdAndTxt("sdpminf:nargout", "gives at most %d outputs (%s), not %d", N_RESULTS,
                          mex_name_list(list, N_RESULTS, mex_result_name), nlhs);
    check_class(prhs);
    for (g = 0; g < SDPMINF_SETS; ++g)
        job.n_points[g] = check_grid(prhs, g, grid_dims[g]);
    for (k = 0; k < SDPMINF_INPUTS; ++k)
        if (sdpminf_input_is_matrix(k)) {
            g = mex_input_set(k);
            form_nd[k] =
                check_steady(prhs, k, grid_dims[SDPMINF_RECEIVING], job.n_points[SDPMINF_RECEIVING],
                             grid_dims[g], job.n_points[g], form_dims[k]);
        }
    threads = read_threads(nrhs, prhs);
    job.flows = read_flows(prhs, &n_flows);
    job.n_flows = n_flows;
    for (g = 0; g < SDPMINF_SETS; ++g)
        if (g != SDPMINF_RECEIVING && n_flows &&
            job.n_points[SDPMINF_RECEIVING] * job.n_points[g] >
                ((size_t)-1 / sizeof(double) / 2) / n_flows)
            mexErrMsgIdAndTxt("sdpminf:tooLarge",
                              "the outputs of %llu flows would not fit this machine's memory",
                              (unsigned long long)n_flows);

    n_out = nlhs < 1 ? 1 : nlhs;
    memset(job.computes, 0, sizeof job.computes);
    for (k = 0; k < n_out; ++k) {
        output_make(&res[k], form_dims[mex_result_form(k)], form_nd[mex_result_form(k)], n_flows);
        job.computes[mex_result_set(k)] = 1;
    }
    for (k = 0; k < SDPMINF_INPUTS; ++k)
        job.in[k] = data_of(prhs[k]);
    job.res = res;
    job.n_out = n_out;
    job.scratch_tiles = scratch_tiles();
    if (n_flows)
        run_job(&job, threads, any_imag);
    mxFree((void *)job.flows);

    for (k = 0; k < n_out; ++k)
        plhs[k] = output_finish(&res[k], any_imag[k]);
}
