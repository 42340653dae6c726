/*
 * The fixed cases of the reference digest, and the digest itself: FNV-1a over
 * the bits of every output element of every case, in case order and, within
 * a case, output by output in slot order (routine_slots.h).
 *
 * The committed value is in tests/reference_digest.txt. Every host and test
 * that checks output bits against it uses this table: the C digest host
 * (native, emulated CPUs, valgrind, Windows), the per-target test, the
 * floating-point environment checks, and the MEX host under Octave (through
 * hosts/mex_cases.c, which writes these cases in MATLAB's order).
 *
 * Inputs come from an integer generator and exact conversions, so they are
 * the same bits on every system. The cases cover odd sizes, zero and
 * negative counts, subnormal and huge coordinates, phases beyond 2^20, NaN
 * and +-Inf in every input array and in the flow pair, K = 0, M >= 1,
 * negative K and M, and coincident points.
 *
 * Plain C99, also compiled as C++.
 */
#ifndef SDPMINF_TESTS_DIGEST_CASES_H
#define SDPMINF_TESTS_DIGEST_CASES_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "routine_slots.h"

/* What a case adds to its random inputs. */
enum {
    DIGEST_FAR = 1,         /* receiving points whose phases exceed 2^20 */
    DIGEST_NONFINITE = 2,   /* a NaN or +-Inf in every input array */
    DIGEST_SUBNORMAL = 4,   /* coordinates and coefficients near the subnormal range */
    DIGEST_HUGE = 8,        /* separations whose sum of squares overflows */
    DIGEST_COINCIDENT = 16, /* receiving points on panel reference points */
    DIGEST_QUADRANTS = 32   /* phases near the ends of their quadrants */
};

struct digest_case {
    int counts[SDPMINF_COUNTS]; /* mc, nc, mp, np, md, nd */
    double flow[2];
    int extras;
};

static const struct digest_case digest_cases[] = {
    {{1, 1, 1, 1, 1, 1}, {0.5, 0.3}, 0},
    {{3, 5, 7, 9, 2, 11}, {3.0, 0.85}, DIGEST_FAR | DIGEST_NONFINITE},
    {{4, 4, 13, 5, 3, 17}, {-7.5, 0.2}, DIGEST_COINCIDENT},
    {{2, 7, 1, 33, 9, 1}, {4.0e5, 0.5}, DIGEST_FAR},
    {{5, 3, 6, 6, 0, 4}, {0.0, 0.7}, DIGEST_COINCIDENT | DIGEST_NONFINITE},
    {{6, 1, 0, 3, 5, 5}, {1.5, 1.3}, DIGEST_HUGE},
    {{7, 9, 17, 19, 13, 11}, {2.0e7, -0.4}, DIGEST_FAR | DIGEST_NONFINITE},
    {{3, 3, 3, 7, 2, 5}, {0.75, 1.0}, DIGEST_SUBNORMAL},
    {{2, 5, 4, 3, 3, 3}, {1.0e-300, 0.5}, DIGEST_SUBNORMAL | DIGEST_COINCIDENT},
    {{4, 2, 5, 5, 6, 2}, {2.5, -0.6}, DIGEST_HUGE | DIGEST_NONFINITE},
    {{2, 3, -1, 4, 2, 2}, {0.5, 0.3}, 0},  /* negative mp: no source-and-doublet panels */
    {{3, 2, 2, 3, 4, -5}, {0.5, 0.3}, 0},  /* negative nd: no doublet-only panels */
    {{0, 5, 3, 3, 3, 3}, {0.5, 0.3}, 0},   /* no receiving rows */
    {{-2, -3, 2, 2, 2, 2}, {0.5, 0.3}, 0}, /* both negative: still no pass */
    {{2, 2, 3, 3, 0, 0}, {0.0, 0.0}, DIGEST_NONFINITE},
    {{1, 9, 1, 19, 1, 13}, {0.9, 0.45}, DIGEST_FAR | DIGEST_COINCIDENT},
    {{1, 1, 256, 256, 128, 256}, {1.0, 0.0}, DIGEST_QUADRANTS},
};

#define DIGEST_CASE_COUNT ((int)(sizeof digest_cases / sizeof digest_cases[0]))

static inline uint64_t digest_bits(double v)
{
    uint64_t b;
    memcpy(&b, &v, sizeof b);
    return b;
}

static inline double digest_from_bits(uint64_t b)
{
    double v;
    memcpy(&v, &b, sizeof v);
    return v;
}

/* xorshift64: the same sequence everywhere. */
static inline uint32_t digest_next(uint64_t *state)
{
    *state ^= *state << 13;
    *state ^= *state >> 7;
    *state ^= *state << 17;
    return (uint32_t)(*state >> 32);
}

/* A value in [-lim, lim] in steps of lim/1024: exact for the powers of two
 * and small integers used as limits. */
static inline double digest_value(uint64_t *state, double lim)
{
    const uint32_t r = digest_next(state);
    return ((double)(r % 2049) - 1024.0) / 1024.0 * lim;
}

/* A NaN with a payload no formula produces: every output element of the
 * tests starts as it, and one still holding it was never written. */
#define DIGEST_UNWRITTEN 0x7ff4dead0000beefULL

/* One case's arrays, in[] and out[] in the routine's slot order
 * (routine_slots.h). Outputs start as DIGEST_UNWRITTEN. */
struct digest_problem {
    int mc, nc, mp, np, md, nd;
    double flow[2];
    long nq, na, nb;
    double *in[SDPMINF_INPUTS];
    long in_n[SDPMINF_INPUTS];
    double *out[SDPMINF_OUTPUTS];
    long out_n[SDPMINF_OUTPUTS];
};

static inline double *digest_alloc(long n)
{
    double *p = (double *)malloc((size_t)(n > 0 ? n : 1) * sizeof(double));
    if (!p) {
        fprintf(stderr, "out of memory\n");
        exit(2);
    }
    return p;
}

/* Builds case c, 0 <= c < digest_problem_count(): the table's cases, then
 * its first two again with the flow pairs (NaN, 0.5) and (1, -Inf), which
 * make every output NaN. */
static inline void digest_problem_make(int c, struct digest_problem *p)
{
    const struct digest_case *dc = &digest_cases[c % DIGEST_CASE_COUNT];
    const double nan = digest_from_bits(0x7ff8000000000000ULL);
    const double inf = digest_from_bits(0x7ff0000000000000ULL);
    uint64_t state = UINT64_C(0x9e3779b97f4a7c15) + (uint64_t)c * UINT64_C(0x2545f4914f6cdd1d);
    int k;
    long i;
    memset(p, 0, sizeof *p);
    p->mc = dc->counts[0], p->nc = dc->counts[1], p->mp = dc->counts[2];
    p->np = dc->counts[3], p->md = dc->counts[4], p->nd = dc->counts[5];
    p->flow[0] = dc->flow[0], p->flow[1] = dc->flow[1];
    if (c >= DIGEST_CASE_COUNT) {
        p->flow[0] = c == DIGEST_CASE_COUNT ? nan : 1.0;
        p->flow[1] = c == DIGEST_CASE_COUNT ? 0.5 : -inf;
    }
    p->nq = (long)sdpminf_grid_count(p->mc, p->nc);
    p->na = (long)sdpminf_grid_count(p->mp, p->np);
    p->nb = (long)sdpminf_grid_count(p->md, p->nd);
    for (k = 0; k < SDPMINF_INPUTS; ++k) {
        const long n = (long)sdpminf_input_size(k, p->nq, p->na, p->nb);
        /* coordinates within 4, normals within 1, coefficients within 2 */
        const double lim = k == SDPMINF_NXP ? 1.0 : sdpminf_input_is_matrix(k) ? 2.0 : 4.0;
        p->in[k] = digest_alloc(n);
        p->in_n[k] = n;
        for (i = 0; i < n; ++i)
            p->in[k][i] = digest_value(&state, lim);
    }
    for (k = 0; k < SDPMINF_OUTPUTS; ++k) {
        const long n = (long)sdpminf_output_size(k, p->nq, p->na, p->nb);
        p->out[k] = digest_alloc(n);
        p->out_n[k] = n;
        for (i = 0; i < n; ++i)
            p->out[k][i] = digest_from_bits(DIGEST_UNWRITTEN);
    }
    if ((dc->extras & DIGEST_FAR) && p->nq > 1) {
        p->in[SDPMINF_XC][0] = 3.0e7;
        p->in[SDPMINF_YC][p->nq - 1] = -1.0e15;
    }
    if (dc->extras & DIGEST_COINCIDENT) {
        /* receiving point 0 on panel 0 of each set, the last one on the last */
        for (k = SDPMINF_XC; k <= SDPMINF_ZC; ++k) {
            if (p->nq > 0 && p->na > 0)
                p->in[k][0] = p->in[SDPMINF_XP + k][0];
            if (p->nq > 1 && p->nb > 0)
                p->in[k][p->nq - 1] = p->in[SDPMINF_XD + k][p->nb - 1];
        }
    }
    if (dc->extras & DIGEST_SUBNORMAL) {
        /* Differences near 2^-540 make dx*dx subnormal or zero, and steady
         * values near 2^-1060 make the products subnormal. */
        for (k = 0; k < SDPMINF_SRC_STEADY; ++k) /* coordinates */
            if (k != SDPMINF_NXP)
                for (i = 0; i < p->in_n[k]; ++i)
                    p->in[k][i] *= 0x1p-540;
        for (k = SDPMINF_SRC_STEADY; k < SDPMINF_INPUTS; ++k)
            for (i = 0; i < p->in_n[k]; i += 2)
                p->in[k][i] *= 0x1p-1060;
        for (k = 0; k < SDPMINF_INPUTS; ++k)
            if (p->in_n[k] > 1)
                p->in[k][1] = digest_from_bits(3); /* a subnormal itself */
    }
    if (dc->extras & DIGEST_HUGE) {
        for (k = 0; k < SDPMINF_SRC_STEADY; ++k) /* coordinates */
            if (k != SDPMINF_NXP)
                for (i = 0; i < p->in_n[k]; i += 3)
                    p->in[k][i] *= 0x1p510; /* squares overflow */
        for (k = SDPMINF_SRC_STEADY; k < SDPMINF_INPUTS; ++k)
            if (p->in_n[k] > 2)
                p->in[k][2] = 1.0e300;
    }
    if (dc->extras & DIGEST_QUADRANTS) {
        /* One receiving point at the origin and panels on the x axis, so
         * that phi = -K*|xp|. The phases sit just inside and just outside
         * odd multiples of pi/4, where the reduced argument is near +-pi/4
         * and every polynomial coefficient of cos and sin weighs most: a
         * change of one coefficient's last bits shows in the digest. */
        for (k = SDPMINF_XC; k <= SDPMINF_ZC; ++k)
            p->in[k][0] = 0.0;
        for (k = SDPMINF_XP; k < SDPMINF_SRC_STEADY; k += (k == SDPMINF_ZP ? 2 : 1)) {
            const int x = k == SDPMINF_XP || k == SDPMINF_XD;
            for (i = 0; i < p->in_n[k]; ++i) {
                const double quadrant = (double)(i / 2 % 4096) * 1.5707963267948966;
                const double u = (double)(digest_next(&state) % 1024) / 8192.0;
                const double r = 0.7853981633974483 * ((i & 1) ? 1.0 + u : 1.0 - u);
                p->in[k][i] = x ? -(quadrant + r) : 0.0;
            }
        }
    }
    if (dc->extras & DIGEST_NONFINITE) {
        static const uint64_t specials[3] = {0x7ff8000000000000ULL, 0x7ff0000000000000ULL,
                                             0xfff0000000000000ULL};
        for (k = 0; k < SDPMINF_INPUTS; ++k)
            if (p->in_n[k] > 0)
                p->in[k][(k * 7) % p->in_n[k]] = digest_from_bits(specials[k % 3]);
    }
}

static inline void digest_problem_free(struct digest_problem *p)
{
    int k;
    for (k = 0; k < SDPMINF_INPUTS; ++k)
        free(p->in[k]);
    for (k = 0; k < SDPMINF_OUTPUTS; ++k)
        free(p->out[k]);
}

/* Cases of the table, plus the two non-finite flow pairs. */
static inline int digest_problem_count(void) { return DIGEST_CASE_COUNT + 2; }

/* The routine's arguments for case p. */
static inline struct sdpminf_slots digest_problem_slots(const struct digest_problem *p)
{
    struct sdpminf_slots s;
    int k;
    for (k = 0; k < SDPMINF_INPUTS; ++k)
        s.in[k] = p->in[k];
    s.flow = p->flow;
    s.count[SDPMINF_MC] = p->mc, s.count[SDPMINF_NC] = p->nc;
    s.count[SDPMINF_MP] = p->mp, s.count[SDPMINF_NP] = p->np;
    s.count[SDPMINF_MD] = p->md, s.count[SDPMINF_ND] = p->nd;
    for (k = 0; k < SDPMINF_OUTPUTS; ++k)
        s.out[k] = p->out[k];
    return s;
}

static inline void digest_problem_run(const struct digest_problem *p,
                                      sdpminf_unsteady_subsonic_fn routine)
{
    const struct sdpminf_slots s = digest_problem_slots(p);
    sdpminf_call(routine, &s);
}

#define DIGEST_START 0xcbf29ce484222325ULL

static inline uint64_t digest_add(uint64_t h, const double *v, long n)
{
    long i;
    int k;
    for (i = 0; i < n; ++i) {
        const uint64_t b = digest_bits(v[i]);
        for (k = 0; k < 8; ++k)
            h = (h ^ ((b >> (8 * k)) & 0xff)) * 0x100000001b3ULL;
    }
    return h;
}

static inline uint64_t digest_problem_outputs(uint64_t h, const struct digest_problem *p)
{
    int k;
    for (k = 0; k < SDPMINF_OUTPUTS; ++k)
        h = digest_add(h, p->out[k], p->out_n[k]);
    return h;
}

/* Called just before (entering = 1) and just after (entering = 0) each call
 * of the routine, for hosts that change the floating-point environment
 * around the call only, not around their own work. */
typedef void (*digest_around_fn)(int entering, void *context);

/* The digest of every case through `routine`; `around` may be NULL. */
static inline uint64_t digest_all(sdpminf_unsteady_subsonic_fn routine, digest_around_fn around,
                                  void *context)
{
    uint64_t h = DIGEST_START;
    int c;
    for (c = 0; c < digest_problem_count(); ++c) {
        struct digest_problem p;
        digest_problem_make(c, &p);
        if (around)
            around(1, context);
        digest_problem_run(&p, routine);
        if (around)
            around(0, context);
        h = digest_problem_outputs(h, &p);
        digest_problem_free(&p);
    }
    return h;
}

/* "0123456789abcdef" */
static inline void digest_format(uint64_t h, char buf[17])
{
    snprintf(buf, 17, "%08lx%08lx", (unsigned long)(h >> 32), (unsigned long)(h & 0xffffffffu));
}

/* 1, after saying so, when the digest `got` (16 hex digits) is not the
 * committed reference `expect`; `who` names what gave it. */
static inline int digest_differs(const char *who, const char *got, const char *expect)
{
    if (strcmp(got, expect) == 0)
        return 0;
    printf("FAILED: %s gives digest %s, not the committed reference digest %s "
           "(tests/reference_digest.txt). If the output bits changed on purpose, update that "
           "file and say why in CHANGELOG.md.\n",
           who, got, expect);
    return 1;
}

#endif
