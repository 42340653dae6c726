/* The exported routine's arguments by slot, in C and C++: its input arrays,
 * the flow pair, its counts and its output arrays, each array named by its
 * position, with its name, the point grid it belongs to, what it holds and
 * its size, all from the one table below. The library gathers its arguments
 * into these slots before anything else (sdpminf_unsteadyso.cpp, whose
 * parameter list is the table's too), and every host or harness that keeps
 * its arrays by position (the digest cases, the tests, the benchmark and its
 * pthreads host) fills them and calls through sdpminf_call, so that the
 * parameters, their order and their sizes are written down once here.
 *
 * Plain C99 and C++. */
#ifndef SDPMINF_ROUTINE_SLOTS_H
#define SDPMINF_ROUTINE_SLOTS_H

#include "sdpminf_unsteadyso.h"

/* The table: one row per slot, X(ENUM, name, GRID, KIND), in the order of
 * the routine's parameters. ENUM names the slot's enumerator (SDPMINF_ENUM),
 * name is the parameter, GRID its point grid (enum sdpminf_slot_set without
 * its prefix) and KIND what it holds:
 *   POINTS  an input, one value per point of its grid;
 *   MATRIX  an input, one value per pair of a receiving point and a panel of
 *           its set, one row per receiving point;
 *   COUNT   a grid's rows or columns, two per grid;
 *   OUTPUT  an output, one value per pair, laid out as MATRIX.
 * Between the inputs and the counts the routine takes the flow pair. Every
 * list below (the enums, names, point grids, sizes, sdpminf_call, the
 * routine's parameters, the formulas' arguments) is made from these rows. */
#define SDPMINF_INPUT_SLOTS(X)                                                                     \
    X(XC, xc, RECEIVING, POINTS)                                                                   \
    X(YC, yc, RECEIVING, POINTS)                                                                   \
    X(ZC, zc, RECEIVING, POINTS)                                                                   \
    X(XP, xp, SOURCE_DOUBLET, POINTS)                                                              \
    X(YP, yp, SOURCE_DOUBLET, POINTS)                                                              \
    X(ZP, zp, SOURCE_DOUBLET, POINTS)                                                              \
    X(NXP, nxp, SOURCE_DOUBLET, POINTS)                                                            \
    X(XD, xd, DOUBLET_ONLY, POINTS)                                                                \
    X(YD, yd, DOUBLET_ONLY, POINTS)                                                                \
    X(ZD, zd, DOUBLET_ONLY, POINTS)                                                                \
    X(SRC_STEADY, src_steady, SOURCE_DOUBLET, MATRIX)                                              \
    X(DBL_STEADY, dbl_steady, SOURCE_DOUBLET, MATRIX)                                              \
    X(DD_STEADY, dd_steady, DOUBLET_ONLY, MATRIX)
#define SDPMINF_COUNT_SLOTS(X)                                                                     \
    X(MC, mc, RECEIVING, COUNT)                                                                    \
    X(NC, nc, RECEIVING, COUNT)                                                                    \
    X(MP, mp, SOURCE_DOUBLET, COUNT)                                                               \
    X(NP, np, SOURCE_DOUBLET, COUNT)                                                               \
    X(MD, md, DOUBLET_ONLY, COUNT)                                                                 \
    X(ND, nd, DOUBLET_ONLY, COUNT)
#define SDPMINF_OUTPUT_SLOTS(X)                                                                    \
    X(SRC_RE, src_re, SOURCE_DOUBLET, OUTPUT)                                                      \
    X(SRC_IM, src_im, SOURCE_DOUBLET, OUTPUT)                                                      \
    X(DBL_RE, dbl_re, SOURCE_DOUBLET, OUTPUT)                                                      \
    X(DBL_IM, dbl_im, SOURCE_DOUBLET, OUTPUT)                                                      \
    X(DD_RE, dd_re, DOUBLET_ONLY, OUTPUT)                                                          \
    X(DD_IM, dd_im, DOUBLET_ONLY, OUTPUT)

/* The enumerator of a row. */
#define SDPMINF_SLOT_ENUM(e, name, grid, kind) SDPMINF_##e,

enum sdpminf_input_slot { SDPMINF_INPUT_SLOTS(SDPMINF_SLOT_ENUM) SDPMINF_INPUTS };
/* Two per point grid, in the order of enum sdpminf_slot_set. */
enum sdpminf_count_slot { SDPMINF_COUNT_SLOTS(SDPMINF_SLOT_ENUM) SDPMINF_COUNTS };
enum sdpminf_output_slot { SDPMINF_OUTPUT_SLOTS(SDPMINF_SLOT_ENUM) SDPMINF_OUTPUTS };

struct sdpminf_slots {
    const double *in[SDPMINF_INPUTS];
    const double *flow; /* K, M */
    int count[SDPMINF_COUNTS];
    double *out[SDPMINF_OUTPUTS];
};

/* The point grids: the receiving points (mc x nc) and the two panel sets,
 * the source-and-doublet panels (mp x np) and the doublet-only panels
 * (md x nd). */
enum sdpminf_slot_set { SDPMINF_RECEIVING, SDPMINF_SOURCE_DOUBLET, SDPMINF_DOUBLET_ONLY };
enum { SDPMINF_SETS = SDPMINF_DOUBLET_ONLY + 1 };

/* The number of input slots that are matrices. */
#define SDPMINF_IS_MATRIX_POINTS 0
#define SDPMINF_IS_MATRIX_MATRIX 1
#define SDPMINF_MATRIX_ONE(e, name, grid, kind) +SDPMINF_IS_MATRIX_##kind
enum { SDPMINF_MATRICES = 0 SDPMINF_INPUT_SLOTS(SDPMINF_MATRIX_ONE) };

/* What a slot holds (the table's KIND). */
enum sdpminf_slot_kind {
    SDPMINF_KIND_POINTS,
    SDPMINF_KIND_MATRIX,
    SDPMINF_KIND_COUNT,
    SDPMINF_KIND_OUTPUT
};

/* The place of a row's argument in struct sdpminf_slots s. */
#define SDPMINF_SLOT_OF(s, e, kind) SDPMINF_SLOT_OF_##kind(s, e)
#define SDPMINF_SLOT_OF_POINTS(s, e) (s).in[SDPMINF_##e]
#define SDPMINF_SLOT_OF_MATRIX(s, e) (s).in[SDPMINF_##e]
#define SDPMINF_SLOT_OF_COUNT(s, e) (s).count[SDPMINF_##e]
#define SDPMINF_SLOT_OF_OUTPUT(s, e) (s).out[SDPMINF_##e]

/* The parameter of a row, and the routine's parameter list: the inputs, the
 * flow pair, the counts and the outputs, for a definition of the routine
 * (the compiler holds it to the public header's declaration). */
#define SDPMINF_TYPE_POINTS const double *
#define SDPMINF_TYPE_MATRIX const double *
#define SDPMINF_TYPE_COUNT int
#define SDPMINF_TYPE_OUTPUT double *
#define SDPMINF_PARAMETER_THEN(e, name, grid, kind) SDPMINF_TYPE_##kind name,
#define SDPMINF_THEN_PARAMETER(e, name, grid, kind) , SDPMINF_TYPE_##kind name
#define SDPMINF_PARAMETERS                                                                         \
    SDPMINF_INPUT_SLOTS(SDPMINF_PARAMETER_THEN)                                                    \
    const double *flow SDPMINF_COUNT_SLOTS(SDPMINF_THEN_PARAMETER)                                 \
        SDPMINF_OUTPUT_SLOTS(SDPMINF_THEN_PARAMETER)

/* In a definition of the routine, its parameters stored in their slots of
 * struct sdpminf_slots s. */
#define SDPMINF_STORE_PARAMETER(e, name, grid, kind)                                               \
    SDPMINF_SLOT_OF(*sdpminf_store_, e, kind) = name;
#define SDPMINF_STORE_PARAMETERS(s)                                                                \
    do {                                                                                           \
        struct sdpminf_slots *const sdpminf_store_ = &(s);                                         \
        SDPMINF_INPUT_SLOTS(SDPMINF_STORE_PARAMETER)                                               \
        sdpminf_store_->flow = flow;                                                               \
        SDPMINF_COUNT_SLOTS(SDPMINF_STORE_PARAMETER)                                               \
        SDPMINF_OUTPUT_SLOTS(SDPMINF_STORE_PARAMETER)                                              \
    } while (0)

#ifdef __cplusplus
#define SDPMINF_SLOTS_FN static constexpr inline
#else
#define SDPMINF_SLOTS_FN static inline
#endif

/* Number of points of an m x n grid. Its two loops k < m, l < n visit
 * s = k*n + l = 0 .. m*n - 1 in order; a count of zero or less runs no pass,
 * even when both are negative and their product is positive. */
SDPMINF_SLOTS_FN long long sdpminf_grid_count(int m, int n)
{
    return (m > 0 && n > 0) ? (long long)m * n : 0;
}

/* A row as a case of a switch over its enum: its name, its point grid, its
 * kind. */
/* clang-format off */
#define SDPMINF_SLOT_NAME_CASE(e, name, grid, kind) case SDPMINF_##e: return #name;
#define SDPMINF_SLOT_SET_CASE(e, name, grid, kind) case SDPMINF_##e: return SDPMINF_##grid;
#define SDPMINF_SLOT_KIND_CASE(e, name, grid, kind) case SDPMINF_##e: return SDPMINF_KIND_##kind;
/* clang-format on */

/* The name of input slot k, of count slot k and of output slot k, as the
 * routine's parameters are named. */
SDPMINF_SLOTS_FN const char *sdpminf_input_name(int k)
{
    switch (k) {
        SDPMINF_INPUT_SLOTS(SDPMINF_SLOT_NAME_CASE)
    default: return "";
    }
}
SDPMINF_SLOTS_FN const char *sdpminf_count_name(int k)
{
    switch (k) {
        SDPMINF_COUNT_SLOTS(SDPMINF_SLOT_NAME_CASE)
    default: return "";
    }
}
SDPMINF_SLOTS_FN const char *sdpminf_output_name(int k)
{
    switch (k) {
        SDPMINF_OUTPUT_SLOTS(SDPMINF_SLOT_NAME_CASE)
    default: return "";
    }
}

/* The point grid of input slot k: the receiving points' coordinates, a
 * panel set's values (one per panel) or its steady matrix. */
SDPMINF_SLOTS_FN enum sdpminf_slot_set sdpminf_input_set(int k)
{
    switch (k) {
        SDPMINF_INPUT_SLOTS(SDPMINF_SLOT_SET_CASE)
    default: return SDPMINF_RECEIVING;
    }
}
/* What input slot k holds: one value per point of its grid, or a matrix,
 * one value per pair of a receiving point and a panel of its set, one row
 * per receiving point (as every output is). */
SDPMINF_SLOTS_FN enum sdpminf_slot_kind sdpminf_input_kind(int k)
{
    switch (k) {
        SDPMINF_INPUT_SLOTS(SDPMINF_SLOT_KIND_CASE)
    default: return SDPMINF_KIND_POINTS;
    }
}
SDPMINF_SLOTS_FN int sdpminf_input_is_matrix(int k)
{
    return sdpminf_input_kind(k) == SDPMINF_KIND_MATRIX;
}
/* The point grid whose rows or columns count slot k holds. */
SDPMINF_SLOTS_FN enum sdpminf_slot_set sdpminf_count_set(int k)
{
    switch (k) {
        SDPMINF_COUNT_SLOTS(SDPMINF_SLOT_SET_CASE)
    default: return SDPMINF_RECEIVING;
    }
}
/* The panel set of output slot k. */
SDPMINF_SLOTS_FN enum sdpminf_slot_set sdpminf_output_set(int k)
{
    switch (k) {
        SDPMINF_OUTPUT_SLOTS(SDPMINF_SLOT_SET_CASE)
    default: return SDPMINF_SOURCE_DOUBLET;
    }
}

/* The number of the routine's matrix inputs, and of its outputs, in panel
 * set `set`. */
SDPMINF_SLOTS_FN int sdpminf_set_matrices(enum sdpminf_slot_set set)
{
    int k, n = 0;
    for (k = 0; k < SDPMINF_INPUTS; ++k)
        n += sdpminf_input_is_matrix(k) && sdpminf_input_set(k) == set;
    return n;
}
SDPMINF_SLOTS_FN int sdpminf_set_outputs(enum sdpminf_slot_set set)
{
    int k, n = 0;
    for (k = 0; k < SDPMINF_OUTPUTS; ++k)
        n += sdpminf_output_set(k) == set;
    return n;
}

/* Of nq receiving points, na source-and-doublet and nb doublet-only panels,
 * the number in point grid `set`. */
SDPMINF_SLOTS_FN long long sdpminf_set_points(enum sdpminf_slot_set set, long long nq, long long na,
                                              long long nb)
{
    return set == SDPMINF_RECEIVING ? nq : set == SDPMINF_SOURCE_DOUBLET ? na : nb;
}

/* The elements of input slot k for nq receiving points, na source-and-doublet
 * and nb doublet-only panels: one per point of its grid, or one per pair of
 * a matrix; and of output slot k, one per pair. */
SDPMINF_SLOTS_FN long long sdpminf_input_size(int k, long long nq, long long na, long long nb)
{
    const long long n = sdpminf_set_points(sdpminf_input_set(k), nq, na, nb);
    return sdpminf_input_is_matrix(k) ? nq * n : n;
}
SDPMINF_SLOTS_FN long long sdpminf_output_size(int k, long long nq, long long na, long long nb)
{
    return nq * sdpminf_set_points(sdpminf_output_set(k), nq, na, nb);
}

/* The element of input slot k that pair (q, t) reads, q a receiving point
 * and t a panel of the slot's set, of `panels` panels. */
SDPMINF_SLOTS_FN long long sdpminf_input_index(int k, long long q, long long t, long long panels)
{
    return sdpminf_input_set(k) == SDPMINF_RECEIVING ? q
           : sdpminf_input_is_matrix(k)              ? q * panels + t
                                                     : t;
}

/* The number of points of point grid `set` in s: the product of its two
 * counts (sdpminf_grid_count), which are count slots 2*set and 2*set + 1. */
SDPMINF_SLOTS_FN long long sdpminf_points_of(const struct sdpminf_slots *s,
                                             enum sdpminf_slot_set set)
{
    return sdpminf_grid_count(s->count[2 * (int)set], s->count[2 * (int)set + 1]);
}

/* The arguments of s for its receiving points [q0, q1) alone, as a
 * (q1 - q0) x 1 grid, with the rows of every matrix that go with them. */
SDPMINF_SLOTS_FN struct sdpminf_slots sdpminf_rows(struct sdpminf_slots s, long long q0,
                                                   long long q1)
{
    const long long na = sdpminf_points_of(&s, SDPMINF_SOURCE_DOUBLET);
    const long long nb = sdpminf_points_of(&s, SDPMINF_DOUBLET_ONLY);
    int k;
    for (k = 0; k < SDPMINF_INPUTS; ++k)
        if (sdpminf_input_set(k) == SDPMINF_RECEIVING || sdpminf_input_is_matrix(k))
            s.in[k] += sdpminf_input_size(k, q0, na, nb);
    for (k = 0; k < SDPMINF_OUTPUTS; ++k)
        s.out[k] += sdpminf_output_size(k, q0, na, nb);
    s.count[SDPMINF_MC] = (int)(q1 - q0);
    s.count[SDPMINF_NC] = 1;
    return s;
}

/* The call of the routine fn with the arguments in s. */
#define SDPMINF_ARGUMENT_THEN(e, name, grid, kind) SDPMINF_SLOT_OF(*s, e, kind),
#define SDPMINF_THEN_ARGUMENT(e, name, grid, kind) , SDPMINF_SLOT_OF(*s, e, kind)
static inline void sdpminf_call(sdpminf_unsteady_subsonic_fn fn, const struct sdpminf_slots *s)
{
    fn(SDPMINF_INPUT_SLOTS(SDPMINF_ARGUMENT_THEN) s->flow SDPMINF_COUNT_SLOTS(SDPMINF_THEN_ARGUMENT)
           SDPMINF_OUTPUT_SLOTS(SDPMINF_THEN_ARGUMENT));
}
#undef SDPMINF_ARGUMENT_THEN
#undef SDPMINF_THEN_ARGUMENT

#undef SDPMINF_SLOTS_FN

#endif
