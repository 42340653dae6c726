/*
 * A C host, as most hosts meet the library: it loads the shared library by
 * file name with dlopen, looks the routine up by name and checks what it
 * writes, with values known in closed form rather than a second evaluation:
 *
 * - a worked pair, to the bit;
 * - receiving points on panel points (R = 0), and K = 0, which give the
 *   steady matrices back;
 * - empty and negative counts with null arrays, guards after every output;
 * - random cases with odd sizes and both panel sets, each pair against the
 *   same pair computed alone;
 * - with --expect, the digest of the shared cases (digest_cases.h) against
 *   the committed reference digest.
 *
 * usage: c_host [--expect DIGEST] PATH/sdpminf_unsteadyso.so
 */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "digest_cases.h"
#include "sdpminf_unsteadyso.h"

/* The header's pointer type must be that of its declaration: comparing
 * pointers of distinct types is a diagnostic, an error under -Werror. The
 * operand of sizeof is not evaluated, so nothing is linked. */
typedef char
    prototype_matches[sizeof(&sdpminf_unsteady_subsonic == (sdpminf_unsteady_subsonic_fn)0)];

static sdpminf_unsteady_subsonic_fn routine;
static int failures, checks;

#define GUARD 5
static const uint64_t sentinel_bits = 0x7ff4dead0000beefULL;

static uint64_t bits(double v)
{
    uint64_t b;
    memcpy(&b, &v, sizeof b);
    return b;
}

static void check(int ok, const char *what, long index)
{
    ++checks;
    if (!ok) {
        ++failures;
        if (failures <= 20)
            fprintf(stderr, "c_host: FAILED %s at %ld\n", what, index);
    }
}

static double urand(double lo, double hi)
{
    return lo + (hi - lo) * ((double)rand() / (double)RAND_MAX);
}

/* An array of n doubles and GUARD sentinels after them. */
static double *guarded(long n)
{
    double *p = (double *)malloc((size_t)(n + GUARD) * sizeof(double));
    double s;
    long i;
    memcpy(&s, &sentinel_bits, sizeof s);
    if (!p) {
        fprintf(stderr, "c_host: out of memory\n");
        exit(2);
    }
    for (i = 0; i < n + GUARD; ++i)
        p[i] = s;
    return p;
}

static void check_guards(const double *p, long n, const char *what)
{
    long i;
    for (i = n; i < n + GUARD; ++i)
        check(bits(p[i]) == sentinel_bits, what, i);
}

static void random_fill(double *p, long n, double lo, double hi)
{
    long i;
    for (i = 0; i < n; ++i)
        p[i] = urand(lo, hi);
}

/* Six outputs of na and nb elements with guards after them. */
static void outputs_alloc(double *out[6], long na, long nb)
{
    int k;
    for (k = 0; k < 6; ++k)
        out[k] = guarded(k < 4 ? na : nb);
}

/* Checks the guards after the six outputs and frees them. */
static void outputs_free(double *out[6], long na, long nb, const char *what)
{
    int k;
    for (k = 0; k < 6; ++k) {
        check_guards(out[k], k < 4 ? na : nb, what);
        free(out[k]);
    }
}

/* The steady values given back at element e of the source-and-doublet
 * matrices and f of the doublet-only ones: real parts steady, imaginary parts
 * zero but for dbl_im. */
static void check_steady_back(double *const out[6], const double *src, const double *dbl,
                              const double *dd, long e, long f, double dbl_im, const char *what)
{
    check(out[0][e] == src[e] && out[1][e] == 0.0, what, e);
    check(out[2][e] == dbl[e] && out[3][e] == dbl_im, what, e);
    check(out[4][f] == dd[f] && out[5][f] == 0.0, what, f);
}

/* Receiving point (1, 0, 0), panel at the origin, K = 1, M = 0.5: dx = R = 1,
 * phi = -0.5. The decimal values are 2 cos 0.5, -2 sin 0.5 and so on, worked
 * out independently; the hex literals are the library's bits, which must
 * not change. */
static void known_pair(void)
{
    const double xc = 1.0, zero = 0.0, nxp = 0.6, flow[2] = {1.0, 0.5};
    const double src_steady = 2.0, dbl_steady = -1.0, dd_steady = 3.0;
    double out[6];
    const double want[6] = {1.7551651237807455,  -0.958851077208406, -1.6446634236570976,
                            -0.9247065604203933, 4.071024301483727,  1.1944710698585093};
    const double bits_want[6] = {0x1.c1528065b7d5p+0,   -0x1.eaee8744b05fp-1, -0x1.a508a98188dd5p+0,
                                 -0x1.d9732366cdf21p-1, 0x1.048ba9830601bp+2, 0x1.31c8db250f784p+0};
    int k;
    routine(&xc, &zero, &zero, &zero, &zero, &zero, &nxp, &zero, &zero, &zero, &src_steady,
            &dbl_steady, &dd_steady, flow, 1, 1, 1, 1, 1, 1, &out[0], &out[1], &out[2], &out[3],
            &out[4], &out[5]);
    for (k = 0; k < 6; ++k) {
        check(fabs(out[k] - want[k]) <= 4e-16 * fabs(want[k]), "known pair value", k);
        check(bits(out[k]) == bits(bits_want[k]), "known pair bits", k);
    }
}

/* Receiving points on panel reference points: R = 0 and phi = 0, so the real
 * parts are the steady values, and the only imaginary part is the doublet's
 * extra term, -src_steady * nxp * K * M: here -2 * 0.5 * 3 * 0.25 = -0.75,
 * and -(-4) * 0.5 * 3 * 0.25 = 1.5. */
static void coincident_points(void)
{
    const double xc[2] = {0.25, -1.5}, yc[2] = {2.0, 0.5}, zc[2] = {-3.0, 1.0};
    const double nxp[2] = {0.5, 0.5}, flow[2] = {3.0, 0.25};
    const double src_steady[4] = {2.0, 0.0, 0.0, -4.0}, dbl_steady[4] = {-1.0, 0.0, 0.0, 7.0};
    const double dd_steady[4] = {5.0, 0.0, 0.0, -0.5};
    const double dbl_im_want[2] = {-0.75, 1.5};
    double *out[6];
    int q;
    outputs_alloc(out, 4, 4);
    routine(xc, yc, zc, xc, yc, zc, nxp, xc, yc, zc, src_steady, dbl_steady, dd_steady, flow, 2, 1,
            1, 2, 2, 1, out[0], out[1], out[2], out[3], out[4], out[5]);
    for (q = 0; q < 2; ++q) /* pair (q, q) */
        check_steady_back(out, src_steady, dbl_steady, dd_steady, 3 * q, 3 * q, dbl_im_want[q],
                          "coincident points");
    outputs_free(out, 4, 4, "coincident guard");
}

/* A random case of mc x nc receiving points, mp x np and md x nd panels, in
 * one call: every element must have the bits of the same pair computed alone
 * in a call of one receiving point and one panel of each set. The layout,
 * the blocks of the rows and their partial ends must not change a pair. */
static void pair_by_pair(int mc, int nc, int mp, int np, int md, int nd, double K, double M)
{
    const long nq = (long)mc * nc, na = (long)mp * np, nb = (long)md * nd;
    const double flow[2] = {K, M};
    double *xc = guarded(nq), *yc = guarded(nq), *zc = guarded(nq);
    double *xp = guarded(na), *yp = guarded(na), *zp = guarded(na), *nxp = guarded(na);
    double *xd = guarded(nb), *yd = guarded(nb), *zd = guarded(nb);
    double *src_steady = guarded(nq * na), *dbl_steady = guarded(nq * na);
    double *dd_steady = guarded(nq * nb);
    double *out[6];
    long q, s, k;

    random_fill(xc, nq, -3, 3), random_fill(yc, nq, -3, 3), random_fill(zc, nq, -3, 3);
    random_fill(xp, na, -3, 3), random_fill(yp, na, -3, 3), random_fill(zp, na, -3, 3);
    random_fill(nxp, na, -1, 1);
    random_fill(xd, nb, -3, 3), random_fill(yd, nb, -3, 3), random_fill(zd, nb, -3, 3);
    random_fill(src_steady, nq * na, -2, 2), random_fill(dbl_steady, nq * na, -2, 2);
    random_fill(dd_steady, nq * nb, -2, 2);
    outputs_alloc(out, nq * na, nq * nb);
    routine(xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd, src_steady, dbl_steady, dd_steady, flow, mc,
            nc, mp, np, md, nd, out[0], out[1], out[2], out[3], out[4], out[5]);

    for (q = 0; q < nq; ++q) {
        for (s = 0; s < na; ++s) {
            const long e = q * na + s;
            double one[6];
            routine(&xc[q], &yc[q], &zc[q], &xp[s], &yp[s], &zp[s], &nxp[s], NULL, NULL, NULL,
                    &src_steady[e], &dbl_steady[e], NULL, flow, 1, 1, 1, 1, 0, 0, &one[0], &one[1],
                    &one[2], &one[3], NULL, NULL);
            for (k = 0; k < 4; ++k)
                check(bits(out[k][e]) == bits(one[k]), "source-and-doublet pair alone", e);
        }
        for (s = 0; s < nb; ++s) {
            const long f = q * nb + s;
            double one[2];
            routine(&xc[q], &yc[q], &zc[q], NULL, NULL, NULL, NULL, &xd[s], &yd[s], &zd[s], NULL,
                    NULL, &dd_steady[f], flow, 1, 1, 0, 0, 1, 1, NULL, NULL, NULL, NULL, &one[0],
                    &one[1]);
            check(bits(out[4][f]) == bits(one[0]) && bits(out[5][f]) == bits(one[1]),
                  "doublet-only pair alone", f);
        }
    }
    outputs_free(out, nq * na, nq * nb, "output guard");
    {
        double *all[] = {xc, yc, zc, xp,         yp,         zp,       nxp,
                         xd, yd, zd, src_steady, dbl_steady, dd_steady};
        for (k = 0; k < (long)(sizeof all / sizeof all[0]); ++k)
            free(all[k]);
    }
}

/* K = 0 gives the steady matrices back as real parts. */
static void zero_wavenumber(void)
{
    const double xc[3] = {0.1, 0.7, -1.2}, yc[3] = {0.3, -0.4, 2.0}, zc[3] = {1.0, 0.0, -0.5};
    const double xp[2] = {0.5, -0.9}, yp[2] = {1.5, 0.2}, zp[2] = {0.0, 0.4}, nxp[2] = {0.3, -0.8};
    const double src_steady[6] = {1, -2, 3, -4, 5, -6}, dbl_steady[6] = {-.5, .25, 7, 8, -9, 1};
    const double flow[2] = {0.0, 0.6};
    double *out[6];
    int e;
    outputs_alloc(out, 6, 6);
    routine(xc, yc, zc, xp, yp, zp, nxp, xp, yp, zp, src_steady, dbl_steady, dbl_steady, flow, 3, 1,
            1, 2, 2, 1, out[0], out[1], out[2], out[3], out[4], out[5]);
    for (e = 0; e < 6; ++e)
        check_steady_back(out, src_steady, dbl_steady, dbl_steady, e, e, 0.0, "K = 0");
    outputs_free(out, 6, 6, "K=0 guard");
}

/* Counts of zero or less write nothing and read no array but the flow pair. */
static void empty_counts(void)
{
    static const int counts[][6] = {
        {0, 5, 2, 2, 2, 2}, {-3, -2, 2, 2, 2, 2}, {4, -1, 2, 2, 2, 2}, {0, 0, 0, 0, 0, 0}};
    const double flow[2] = {1.0, 0.5};
    double *out[6];
    size_t c;
    for (c = 0; c < sizeof counts / sizeof counts[0]; ++c) {
        const int *n = counts[c];
        outputs_alloc(out, 0, 0);
        routine(NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, flow,
                n[0], n[1], n[2], n[3], n[4], n[5], out[0], out[1], out[2], out[3], out[4], out[5]);
        outputs_free(out, 0, 0, "empty counts guard");
    }
}

int main(int argc, char **argv)
{
    const char *expect = NULL, *path = NULL;
    void *lib;
    int c;
    if (argc == 4 && strcmp(argv[1], "--expect") == 0)
        expect = argv[2], path = argv[3];
    else if (argc == 2)
        path = argv[1];
    if (!path) {
        fprintf(stderr, "usage: c_host [--expect DIGEST] PATH/sdpminf_unsteadyso.so\n");
        return 2;
    }
    lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "c_host: cannot load %s: %s\n", path, dlerror());
        return 1;
    }
    {
        void *sym = dlsym(lib, "sdpminf_unsteady_subsonic");
        memcpy(&routine, &sym, sizeof routine);
    }
    if (!routine) {
        fprintf(stderr, "c_host: no sdpminf_unsteady_subsonic in %s\n", path);
        return 1;
    }

    known_pair();
    coincident_points();
    zero_wavenumber();
    empty_counts();
    srand(12345);
    for (c = 0; c < 25; ++c)
        pair_by_pair(1 + rand() % 7, 1 + rand() % 7, 1 + rand() % 9, 1 + rand() % 9, 1 + rand() % 9,
                     1 + rand() % 9, urand(-8, 8), urand(-0.2, 1.3));
    pair_by_pair(3, 5, 7, 1, 1, 9, 2.0e4, 0.75); /* large phases */
    if (expect) {
        char got[17];
        digest_format(digest_all(routine, NULL, NULL), got);
        check(strcmp(got, expect) == 0, "digest of the shared cases", 0);
    }

    dlclose(lib);
    printf("c_host: %d checks, %d failed\n", checks, failures);
    return failures == 0 ? 0 : 1;
}
