/*
 * Digest host: loads the library at run time (dlopen, or LoadLibrary on
 * Windows), runs a fixed set of cases and prints a digest of every output
 * bit. The same cases give the same digest on every system and CPU.
 *
 * Cases: odd sizes, both panel sets and each one empty, small and large
 * phases (some beyond 2^20), NaN, infinities, huge and subnormal values. The
 * inputs come from an integer generator and exact conversions, so they are
 * the same bits everywhere.
 *
 * usage: digest_host PATH-TO-LIBRARY
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "routine_fn.h"

static routine_fn load_routine(const char *path)
{
    routine_fn fn = NULL;
#ifdef _WIN32
    HMODULE lib = LoadLibraryA(path);
    if (lib) {
        FARPROC p = GetProcAddress(lib, "sdpminf_unsteady_subsonic");
        memcpy(&fn, &p, sizeof fn);
    }
#else
    void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib) {
        void *p = dlsym(lib, "sdpminf_unsteady_subsonic");
        memcpy(&fn, &p, sizeof fn);
    }
#endif
    return fn;
}

static uint64_t state = 0x9e3779b97f4a7c15ULL;

static uint32_t next_u32(void)
{
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return (uint32_t)(state >> 32);
}

static double from_bits(uint64_t b)
{
    double v;
    memcpy(&v, &b, sizeof v);
    return v;
}

/* An ordinary value in [-lim, lim] in steps of 1/1024, or now and then a
 * special one. */
static double value(double lim, int specials)
{
    const uint32_t r = next_u32();
    if (specials && r % 97 == 0) {
        switch ((r >> 8) % 6) {
        case 0: return from_bits(0x7ff8000000000000ULL);  /* NaN */
        case 1: return from_bits(0x7ff0000000000000ULL);  /* +Inf */
        case 2: return from_bits(0xfff0000000000000ULL);  /* -Inf */
        case 3: return 1.0e300;
        case 4: return from_bits(0x0000000000000003ULL);  /* subnormal */
        default: return from_bits(0x8000000000000000ULL); /* -0 */
        }
    }
    return ((double)(r % 2049) - 1024.0) / 1024.0 * lim;
}

static double *fill(long n, double lim, int specials)
{
    double *p = (double *)malloc((size_t)(n > 0 ? n : 1) * sizeof(double));
    long i;
    if (!p) {
        fprintf(stderr, "digest_host: out of memory\n");
        exit(2);
    }
    for (i = 0; i < n; ++i)
        p[i] = value(lim, specials);
    return p;
}

static uint64_t digest = 0xcbf29ce484222325ULL;

static void add(const double *v, long n)
{
    long i;
    int k;
    for (i = 0; i < n; ++i) {
        uint64_t b;
        memcpy(&b, &v[i], sizeof b);
        for (k = 0; k < 8; ++k)
            digest = (digest ^ ((b >> (8 * k)) & 0xff)) * 0x100000001b3ULL;
    }
}

int main(int argc, char **argv)
{
    static const int sizes[][6] = {{1, 1, 1, 1, 1, 1}, {3, 5, 7, 9, 2, 11}, {4, 4, 13, 5, 3, 17},
                                   {2, 7, 1, 33, 9, 1}, {5, 3, 6, 6, 0, 4},  {6, 1, 0, 3, 5, 5},
                                   {7, 9, 17, 19, 13, 11}};
    static const double flows[][2] = {{0.5, 0.3}, {3.0, 0.85}, {-7.5, 0.2}, {4.0e5, 0.5},
                                      {0.0, 0.7}, {1.5, 1.3},  {2.0e7, -0.4}};
    routine_fn routine;
    size_t c;
    if (argc != 2) {
        fprintf(stderr, "usage: digest_host PATH-TO-LIBRARY\n");
        return 2;
    }
    routine = load_routine(argv[1]);
    if (!routine) {
        fprintf(stderr, "digest_host: cannot load sdpminf_unsteady_subsonic from %s\n", argv[1]);
        return 1;
    }
    for (c = 0; c < sizeof sizes / sizeof sizes[0]; ++c) {
        const int *s = sizes[c];
        const long nq = (long)s[0] * s[1], na = (long)s[2] * s[3], nb = (long)s[4] * s[5];
        double *xc = fill(nq, 3, 1), *yc = fill(nq, 3, 1), *zc = fill(nq, 3, 1);
        double *xp = fill(na, 3, 1), *yp = fill(na, 3, 1), *zp = fill(na, 3, 1);
        double *nxp = fill(na, 1, 1);
        double *xd = fill(nb, 3, 1), *yd = fill(nb, 3, 1), *zd = fill(nb, 3, 1);
        double *src = fill(nq * na, 2, 1), *dbl = fill(nq * na, 2, 1), *dd = fill(nq * nb, 2, 1);
        double *out[6];
        int k;
        for (k = 0; k < 6; ++k)
            out[k] = fill(nq * (k < 4 ? na : nb), 0, 0);
        if (nq > 1)
            xc[0] = 3.0e7, yc[nq - 1] = -1.0e15; /* phases for the exact reduction */
        routine(xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd, src, dbl, dd, flows[c], s[0], s[1],
                s[2], s[3], s[4], s[5], out[0], out[1], out[2], out[3], out[4], out[5]);
        for (k = 0; k < 6; ++k) {
            add(out[k], nq * (k < 4 ? na : nb));
            free(out[k]);
        }
        free(xc), free(yc), free(zc), free(xp), free(yp), free(zp), free(nxp);
        free(xd), free(yd), free(zd), free(src), free(dbl), free(dd);
    }
    printf("digest: %08x%08x\n", (unsigned)(digest >> 32), (unsigned)(digest & 0xffffffffu));
    return 0;
}
