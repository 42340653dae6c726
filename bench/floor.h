/* The memory floor: the steady matrices read and every output written once,
 * the least memory traffic a call can have. Shared by the benchmark and the
 * C host the Python benchmark loads. */
#ifndef SDPMINF_BENCH_FLOOR_H
#define SDPMINF_BENCH_FLOOR_H

#include <stdint.h>

#include "routine_slots.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How the floor stores. The 32- and 64-byte kinds exist on x86-64 only; the
 * plain loop everywhere. */
enum floor_kind {
    floor_plain,     /* a plain loop of regular stores */
    floor_regular32, /* AVX2 */
    floor_stream32,
    floor_regular64, /* AVX-512 */
    floor_stream64
};

/* The arrays of one call: its steady matrices (the routine's matrix input
 * slots) and its outputs, each in slot order (routine_slots.h), and the
 * number of points of each grid (the receiving points, then the panels of
 * each set). Each output of a panel set is written from one of the set's
 * matrices, the set's outputs taking its matrices in turn. */
struct floor_call {
    int kind; /* an enum floor_kind */
    const double *steady[SDPMINF_MATRICES];
    double *out[SDPMINF_OUTPUTS];
    int64_t points[SDPMINF_SETS];
};

/* Whether this CPU (and its OS) runs a kind. */
int floor_supported(int kind);
/* The widest regular-store kind this CPU runs, and the widest streaming
 * kind, or -1 where there is none. */
int floor_regular_kind(void);
int floor_streaming_kind(void);

/* The floor of receiving points [q0, q1). */
void floor_rows(const struct floor_call *c, int64_t q0, int64_t q1);
/* A pool_job: part k of the receiving points, split as library_part does. */
void floor_part(void *call, int part, int parts);

#ifdef __cplusplus
}
#endif

#endif
