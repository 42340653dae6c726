/*
 * A C host, as most hosts meet the library: it loads the shared library by
 * file name with dlopen, looks the routine up by name and checks what it
 * writes.
 *
 * - a worked pair with known values;
 * - random cases with odd sizes and both panel sets, bit for bit against the
 *   formulas evaluated here. The library's own cos and sin are recovered
 *   first from a unit-coefficient call (src_steady = 1 gives src_re = cos(phi)
 *   and src_im = sin(phi) exactly), so the comparison is exact;
 * - edge cases: empty and negative counts with null arrays, K = 0, guards
 *   after every output.
 *
 * usage: c_host PATH/sdpminf_unsteadyso.so
 */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sdpminf_unsteadyso.h"

/* The header's pointer type must be that of its declaration: comparing
 * pointers of distinct types is a diagnostic, an error under -Werror. The
 * operand of sizeof is not evaluated, so nothing is linked. */
typedef char prototype_matches[sizeof(&sdpminf_unsteady_subsonic ==
                                      (sdpminf_unsteady_subsonic_fn)0)];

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

static double distance(double xq, double yq, double zq, double xs, double ys, double zs)
{
    const double dx = xq - xs, dy = yq - ys, dz = zq - zs;
    return sqrt((dx * dx + dy * dy) + dz * dz);
}

static void known_pair(void)
{
    /* Receiving point (1, 0, 0), panel at the origin, K = 1, M = 0.5:
     * dx = R = 1, phi = -0.5. */
    const double xc = 1.0, zero = 0.0, nxp = 0.6, flow[2] = {1.0, 0.5};
    const double src_steady = 2.0, dbl_steady = -1.0, dd_steady = 3.0;
    double out[6];
    const double want[6] = {1.7551651237807455, -0.958851077208406, -1.6446634236570976,
                            -0.9247065604203933, 4.071024301483727,  1.1944710698585093};
    int k;
    routine(&xc, &zero, &zero, &zero, &zero, &zero, &nxp, &zero, &zero, &zero, &src_steady,
            &dbl_steady, &dd_steady, flow, 1, 1, 1, 1, 1, 1, &out[0], &out[1], &out[2], &out[3],
            &out[4], &out[5]);
    for (k = 0; k < 6; ++k)
        check(fabs(out[k] - want[k]) <= 4e-16 * fabs(want[k]), "known pair", k);
}

/* One random case: mc x nc receiving points, mp x np and md x nd panels. */
static void random_case(int mc, int nc, int mp, int np, int md, int nd, double K, double M)
{
    const long nq = (long)mc * nc, na = (long)mp * np, nb = (long)md * nd;
    const double flow[2] = {K, M};
    double *xc = guarded(nq), *yc = guarded(nq), *zc = guarded(nq);
    double *xp = guarded(na), *yp = guarded(na), *zp = guarded(na), *nxp = guarded(na);
    double *xd = guarded(nb), *yd = guarded(nb), *zd = guarded(nb), *zeros = guarded(nb);
    double *src_steady = guarded(nq * na), *dbl_steady = guarded(nq * na);
    double *dd_steady = guarded(nq * nb);
    double *ones_a = guarded(nq * na), *zeros_a = guarded(nq * na), *ones_b = guarded(nq * nb);
    double *out[6], *cos_a = guarded(nq * na), *sin_a = guarded(nq * na);
    double *cos_b = guarded(nq * nb), *sin_b = guarded(nq * nb), *scratch[4];
    long q, s, k;

    random_fill(xc, nq, -3, 3), random_fill(yc, nq, -3, 3), random_fill(zc, nq, -3, 3);
    random_fill(xp, na, -3, 3), random_fill(yp, na, -3, 3), random_fill(zp, na, -3, 3);
    random_fill(nxp, na, -1, 1);
    random_fill(xd, nb, -3, 3), random_fill(yd, nb, -3, 3), random_fill(zd, nb, -3, 3);
    random_fill(zeros, nb, 0, 0);
    random_fill(src_steady, nq * na, -2, 2), random_fill(dbl_steady, nq * na, -2, 2);
    random_fill(dd_steady, nq * nb, -2, 2);
    random_fill(ones_a, nq * na, 1, 1), random_fill(zeros_a, nq * na, 0, 0);
    random_fill(ones_b, nq * nb, 1, 1);
    for (k = 0; k < 4; ++k)
        scratch[k] = guarded(nq * (na > nb ? na : nb));

    /* Recover the library's cos and sin of every pair's phase. */
    routine(xc, yc, zc, xp, yp, zp, nxp, NULL, NULL, NULL, ones_a, zeros_a, NULL, flow, mc, nc,
            mp, np, 0, 0, cos_a, sin_a, scratch[0], scratch[1], NULL, NULL);
    routine(xc, yc, zc, xd, yd, zd, zeros, NULL, NULL, NULL, ones_b, ones_b, NULL, flow, mc, nc,
            md, nd, 0, 0, cos_b, sin_b, scratch[2], scratch[3], NULL, NULL);

    for (k = 0; k < 6; ++k)
        out[k] = guarded(nq * (k < 4 ? na : nb));
    routine(xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd, src_steady, dbl_steady, dd_steady, flow, mc,
            nc, mp, np, md, nd, out[0], out[1], out[2], out[3], out[4], out[5]);

    for (q = 0; q < nq; ++q) {
        for (s = 0; s < na; ++s) {
            const long e = q * na + s;
            const double R = distance(xc[q], yc[q], zc[q], xp[s], yp[s], zp[s]);
            {
                const double cphi = cos_a[e], sphi = sin_a[e];
                const double X = cphi - (sphi * K) * R, Y = (cphi * K) * R + sphi;
                const double F = nxp[s] * (K * M);
                check(bits(out[0][e]) == bits(src_steady[e] * cphi), "src_re", e);
                check(bits(out[1][e]) == bits(src_steady[e] * sphi), "src_im", e);
                check(bits(out[2][e]) == bits(src_steady[e] * (sphi * F) + dbl_steady[e] * X),
                      "dbl_re", e);
                check(bits(out[3][e]) ==
                          bits(src_steady[e] * ((-cphi) * F) + dbl_steady[e] * Y),
                      "dbl_im", e);
            }
        }
        for (s = 0; s < nb; ++s) {
            const long f = q * nb + s;
            const double R = distance(xc[q], yc[q], zc[q], xd[s], yd[s], zd[s]);
            {
                const double cphi = cos_b[f], sphi = sin_b[f];
                const double X = cphi - (sphi * K) * R, Y = (cphi * K) * R + sphi;
                check(bits(out[4][f]) == bits(dd_steady[f] * X), "dd_re", f);
                check(bits(out[5][f]) == bits(dd_steady[f] * Y), "dd_im", f);
            }
        }
    }
    for (k = 0; k < 6; ++k)
        check_guards(out[k], nq * (k < 4 ? na : nb), "output guard");

    {
        double *all[] = {xc,     yc,      zc,     xp,     yp,     zp,     nxp,    xd,
                         yd,     zd,      zeros,  src_steady, dbl_steady, dd_steady, ones_a,
                         zeros_a, ones_b, cos_a,  sin_a,  cos_b,  sin_b};
        for (k = 0; k < (long)(sizeof all / sizeof all[0]); ++k)
            free(all[k]);
        for (k = 0; k < 4; ++k)
            free(scratch[k]);
        for (k = 0; k < 6; ++k)
            free(out[k]);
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
    int k, e;
    for (k = 0; k < 6; ++k)
        out[k] = guarded(6);
    routine(xc, yc, zc, xp, yp, zp, nxp, xp, yp, zp, src_steady, dbl_steady, dbl_steady, flow, 3,
            1, 1, 2, 2, 1, out[0], out[1], out[2], out[3], out[4], out[5]);
    for (e = 0; e < 6; ++e) {
        check(out[0][e] == src_steady[e] && out[1][e] == 0.0, "K=0 source", e);
        check(out[2][e] == dbl_steady[e] && out[3][e] == 0.0, "K=0 doublet", e);
        check(out[4][e] == dbl_steady[e] && out[5][e] == 0.0, "K=0 doublet-only", e);
    }
    for (k = 0; k < 6; ++k) {
        check_guards(out[k], 6, "K=0 guard");
        free(out[k]);
    }
}

/* Counts of zero or less write nothing and read no array but the flow pair. */
static void empty_counts(void)
{
    static const int counts[][6] = {{0, 5, 2, 2, 2, 2}, {-3, -2, 2, 2, 2, 2},
                                    {4, -1, 2, 2, 2, 2}, {0, 0, 0, 0, 0, 0}};
    const double flow[2] = {1.0, 0.5};
    double *out[6];
    size_t c;
    int k;
    for (c = 0; c < sizeof counts / sizeof counts[0]; ++c) {
        const int *n = counts[c];
        for (k = 0; k < 6; ++k)
            out[k] = guarded(0);
        routine(NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
                flow, n[0], n[1], n[2], n[3], n[4], n[5], out[0], out[1], out[2], out[3], out[4],
                out[5]);
        for (k = 0; k < 6; ++k) {
            check_guards(out[k], 0, "empty counts guard");
            free(out[k]);
        }
    }
}

int main(int argc, char **argv)
{
    void *lib;
    int c;
    if (argc != 2) {
        fprintf(stderr, "usage: c_host PATH/sdpminf_unsteadyso.so\n");
        return 2;
    }
    lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "c_host: cannot load %s: %s\n", argv[1], dlerror());
        return 1;
    }
    *(void **)(&routine) = dlsym(lib, "sdpminf_unsteady_subsonic");
    if (!routine) {
        fprintf(stderr, "c_host: no sdpminf_unsteady_subsonic in %s\n", argv[1]);
        return 1;
    }

    srand(12345);
    known_pair();
    for (c = 0; c < 25; ++c)
        random_case(1 + rand() % 7, 1 + rand() % 7, 1 + rand() % 9, 1 + rand() % 9,
                    1 + rand() % 9, 1 + rand() % 9, urand(-8, 8), urand(-0.2, 1.3));
    random_case(3, 5, 7, 1, 1, 9, 2.0e4, 0.75); /* large phases */
    zero_wavenumber();
    empty_counts();

    dlclose(lib);
    printf("c_host: %d checks, %d failed\n", checks, failures);
    return failures == 0 ? 0 : 1;
}
