/* The Python package's thread pool (sdpminf_pool.c): one call of the routine
 * by receiving points over worker threads kept for the process. Used by
 * sdpminf/_pool.py through ctypes, which mirrors struct sdpminf_pool_call,
 * and by pool_test.c. */
#ifndef SDPMINF_POOL_H
#define SDPMINF_POOL_H

#include <stdint.h>

#include "routine_slots.h"

#define POOL_API __attribute__((visibility("default")))

/* What a block does: one routine call into the real outputs; pieces computed
 * in scratch and interleaved into the arrays of a complex result; or two real
 * arrays interleaved into one complex array. */
enum sdpminf_pool_kind { SDPMINF_POOL_SPLIT, SDPMINF_POOL_COMPLEX, SDPMINF_POOL_INTERLEAVE };

/* How a complex call writes output slot k (joined[k]): SDPMINF_POOL_PAIR,
 * slot k and slot k + 1 as the real and imaginary parts of one complex array
 * at dest[k]; SDPMINF_POOL_ALONE, slot k as it is, into the real array at
 * dest[k]; SDPMINF_POOL_IMAGINARY, slot k is the imaginary part of slot
 * k - 1. The caller says which slots make a pair. */
enum sdpminf_pool_joined { SDPMINF_POOL_IMAGINARY, SDPMINF_POOL_ALONE, SDPMINF_POOL_PAIR };

/* One call, as _pool.py's PoolCall lays it out. */
struct sdpminf_pool_call {
    void *job;   /* the call's job while it is not over; NULL once it is */
    int kind;    /* enum sdpminf_pool_kind */
    int threads; /* the caller's thread included */
    int pin;     /* workers one CPU each, not the caller's */
    int wait_ms;
    long long blocks;
    long long piece_pairs; /* complex: pairs a piece computes at most */
    void *routine;         /* sdpminf_unsteady_subsonic */
    struct sdpminf_slots args;
    uint64_t *dest[SDPMINF_OUTPUTS]; /* complex: by output slot, see joined; interleave: [0] */
    int joined[SDPMINF_OUTPUTS];     /* complex: enum sdpminf_pool_joined, by output slot */
    const uint64_t *re, *im;         /* interleave */
    long long elements;              /* interleave */
    int streaming;                   /* complex, interleave: non-temporal stores */
};

/* What _pool.py checks its mirror against before it uses the module: the
 * size of struct sdpminf_pool_call and the slot counts it was built with. */
enum { SDPMINF_POOL_LAYOUT_FIELDS = 4 };
POOL_API extern const long long sdpminf_pool_layout[SDPMINF_POOL_LAYOUT_FIELDS];

/* Starts the call: its job, woken workers, then the caller's share and wait
 * as sdpminf_pool_wait. Returns -1 (nothing started or written) when there
 * is no memory for the job. */
POOL_API int sdpminf_pool_run(struct sdpminf_pool_call *c);
/* The caller's share and its wait, for at most c->wait_ms: 1 once the job is
 * over (c->job NULL), 0 when the time ran out first. */
POOL_API int sdpminf_pool_wait(struct sdpminf_pool_call *c);
/* No block of the call is handed out any more; those running finish. */
POOL_API void sdpminf_pool_stop(struct sdpminf_pool_call *c);

#endif
