/* The Python package's thread pool: one call of the routine, split by
 * receiving points over worker threads kept for the process, that never
 * touch Python or its GIL. sdpminf/_pool.py loads it with ctypes and hands
 * it the routine by pointer; the library itself keeps no threads.
 *
 * A call is one job of blocks (ranges of receiving points, or of elements
 * for an interleave), taken one at a time by the caller and by the workers
 * it wakes. The caller takes blocks and then waits for the workers, both
 * for at most wait_ms at a time: it comes back to Python between waits, so
 * that Ctrl-C is seen, and then stops the job and waits for it to be over
 * before it returns (sdpminf_pool_stop, then sdpminf_pool_wait until 1).
 *
 * Kinds of job:
 *  - split: each block is one routine call into the real outputs;
 *  - complex: each block is cut into pieces of at most piece_pairs pairs
 *    of one panel set, computed into the thread's scratch (in cache) and
 *    interleaved into the complex arrays (re, im, re, ...), each output
 *    slot as `joined` says (outputs without an imaginary part straight into
 *    their arrays);
 *  - interleave: two real arrays into one complex array, block by block.
 * Every output element depends only on its own pair, so every kind gives
 * the bits of one call. Values are copied as 64-bit integers, so every bit
 * (NaN payloads too) is kept. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sdpminf_pool.h"

POOL_API const long long sdpminf_pool_layout[SDPMINF_POOL_LAYOUT_FIELDS] = {
    (long long)sizeof(struct sdpminf_pool_call), SDPMINF_INPUTS, SDPMINF_COUNTS, SDPMINF_OUTPUTS};

/* The most output slots of one panel set: the pieces of scratch a complex
 * call needs. */
static long long most_outputs_of_a_set(void)
{
    const int a = sdpminf_set_outputs(SDPMINF_SOURCE_DOUBLET),
              b = sdpminf_set_outputs(SDPMINF_DOUBLET_ONLY);
    return a > b ? a : b;
}

struct job {
    struct job *next;
    struct sdpminf_pool_call call; /* a copy: the caller's may go */
    long long na, nb, nq;
    long long taken;        /* blocks handed out (atomic) */
    int fixed;              /* worker k runs block k alone; see take() */
    unsigned char *claimed; /* with fixed: which blocks are taken (atomic) */
    int given_back;         /* with fixed: a worker could not run its block (atomic) */
    int stopped;            /* atomic */
    int workers;            /* pool workers that may join */
    int active;             /* workers in it, under the pool's lock */
    pthread_cond_t over;
    size_t scratch_bytes;
    void *caller_scratch;
    int pinned_each; /* worker k runs on order[k], one CPU each */
    int ncpus;
    cpu_set_t cpus; /* the caller's affinity set */
    int order[CPU_SETSIZE];
};

struct worker {
    pthread_t thread;
    pthread_cond_t wake;
    int number;
    int sleeping;
    int placed; /* whether `where` holds the worker's placement (under the lock) */
    cpu_set_t where;
    void *scratch;
    size_t scratch_bytes;
};

static pthread_mutex_t pool_lock = PTHREAD_MUTEX_INITIALIZER;
static struct worker **pool_workers;
static int pool_size, pool_room;
static struct job *pool_jobs;
static pthread_once_t pool_once = PTHREAD_ONCE_INIT;

static void before_fork(void) { pthread_mutex_lock(&pool_lock); }
static void after_fork_parent(void) { pthread_mutex_unlock(&pool_lock); }
/* A child has none of the parent's threads: it starts a pool of its own. */
static void after_fork_child(void)
{
    pthread_mutex_init(&pool_lock, NULL);
    pool_workers = NULL;
    pool_size = pool_room = 0;
    pool_jobs = NULL;
}
static void register_fork(void)
{
    pthread_atfork(before_fork, after_fork_parent, after_fork_child);
}

static int claim(struct job *j, long long b)
{
    if (__atomic_exchange_n(&j->claimed[b], 1, __ATOMIC_ACQ_REL))
        return 0;
    __atomic_fetch_add(&j->taken, 1, __ATOMIC_RELAXED);
    return 1;
}

/* The next block for worker k (or the caller, k = -1), or -1. Blocks go to
 * whoever asks first; but with `fixed` (workers pinned one CPU each, one
 * block a thread) worker k runs block k and the caller the others, as a
 * pinned C host splits a call: no thread takes the block of a worker that is
 * still waking, which would double its own share. */
static long long take(struct job *j, int k)
{
    if (__atomic_load_n(&j->stopped, __ATOMIC_ACQUIRE))
        return -1;
    if (!j->fixed) {
        const long long b = __atomic_fetch_add(&j->taken, 1, __ATOMIC_RELAXED);
        return b < j->call.blocks ? b : -1;
    }
    if (k >= 0)
        return claim(j, k) ? k : -1;
    /* A worker without scratch gave its block back: the caller takes it. */
    const int all = __atomic_load_n(&j->given_back, __ATOMIC_ACQUIRE);
    for (long long b = all ? 0 : j->workers; b < j->call.blocks; ++b)
        if (claim(j, b))
            return b;
    return -1;
}

static int open_to(const struct job *j, int k)
{
    if (k >= j->workers || __atomic_load_n(&j->stopped, __ATOMIC_ACQUIRE))
        return 0;
    return j->fixed ? !__atomic_load_n(&j->claimed[k], __ATOMIC_ACQUIRE)
                    : __atomic_load_n(&j->taken, __ATOMIC_RELAXED) < j->call.blocks;
}

/* Whether a block is left that some worker will still take. */
static int blocks_left(const struct job *j)
{
    return j->fixed && !__atomic_load_n(&j->stopped, __ATOMIC_ACQUIRE) &&
           __atomic_load_n(&j->taken, __ATOMIC_RELAXED) < j->call.blocks;
}

static void call_routine(const struct job *j, const struct sdpminf_slots *s)
{
    sdpminf_unsteady_subsonic_fn fn;
    memcpy(&fn, &j->call.routine, sizeof fn);
    sdpminf_call(fn, s);
}

/* out[2i], out[2i + 1] = re[i], im[i]. Not inlined: on its own, with
 * restrict, GCC vectorises it without alias checks. With `streaming` (and
 * out on 16 bytes), through non-temporal stores: outputs far larger than
 * the caches are written without first being read in, which measured
 * faster for them (docs/performance.md); bits are copied either way. */
__attribute__((noinline)) static void interleave(uint64_t *restrict out,
                                                 const uint64_t *restrict re,
                                                 const uint64_t *restrict im, long long n,
                                                 int streaming)
{
    long long i = 0;
#if defined(__SSE2__)
    if (streaming && ((uintptr_t)out & 15) == 0) {
        for (; i + 2 <= n; i += 2) {
            const __m128i r = _mm_loadu_si128((const __m128i *)(re + i));
            const __m128i m = _mm_loadu_si128((const __m128i *)(im + i));
            _mm_stream_si128((__m128i *)(out + 2 * i), _mm_unpacklo_epi64(r, m));
            _mm_stream_si128((__m128i *)(out + 2 * i + 2), _mm_unpackhi_epi64(r, m));
        }
        _mm_sfence(); /* the stores are seen before the job says it is over */
    }
#else
    (void)streaming;
#endif
    for (; i < n; ++i) {
        out[2 * i] = re[i];
        out[2 * i + 1] = im[i];
    }
}

/* The complex arrays of panel set `set` from the pieces of scratch the
 * routine call r wrote: `len` pairs each, the first at element e of the
 * set's matrices. Outputs alone were written in place. */
static void interleave_pieces(const struct job *j, enum sdpminf_slot_set set,
                              const struct sdpminf_slots *r, long long e, long long len)
{
    for (int k = 0; k + 1 < SDPMINF_OUTPUTS; ++k)
        if (j->call.joined[k] == SDPMINF_POOL_PAIR && sdpminf_output_set(k) == set)
            interleave(j->call.dest[k] + 2 * e, (const uint64_t *)r->out[k],
                       (const uint64_t *)r->out[k + 1], len, j->call.streaming);
}

/* Receiving points [q0, q1) of one panel set in pieces computed into scratch
 * and interleaved into the complex arrays. A piece is several whole rows, or
 * part of one row. */
static void complex_set(const struct job *j, enum sdpminf_slot_set set, long long q0, long long q1,
                        double *scratch)
{
    const long long n = set == SDPMINF_SOURCE_DOUBLET ? j->na : j->nb;
    if (n == 0)
        return;
    const long long piece = j->call.piece_pairs;
    const int rows_slot = 2 * (int)set; /* counts: two per point grid, in set order */
    struct sdpminf_slots s = j->call.args;
    /* The other set runs no pass: its counts are zero. */
    const int other =
        2 * (set == SDPMINF_SOURCE_DOUBLET ? SDPMINF_DOUBLET_ONLY : SDPMINF_SOURCE_DOUBLET);
    s.count[other] = s.count[other + 1] = 0;
    /* The set's outputs that are parts of a pair go to scratch, one piece
     * each; those alone to their arrays; the other set's, never written, to
     * scratch too. */
    int in_scratch[SDPMINF_OUTPUTS], pieces = 0;
    for (int k = 0; k < SDPMINF_OUTPUTS; ++k) {
        const int ours = sdpminf_output_set(k) == set;
        in_scratch[k] = !ours || j->call.joined[k] != SDPMINF_POOL_ALONE;
        s.out[k] = !ours           ? scratch
                   : in_scratch[k] ? scratch + piece * pieces++
                                   : (double *)j->call.dest[k];
    }
    if (n <= piece) {
        const long long rows = piece / n;
        for (long long q = q0; q < q1; q += rows) {
            const long long q_end = q + rows < q1 ? q + rows : q1;
            struct sdpminf_slots r = sdpminf_rows(s, q, q_end);
            for (int k = 0; k < SDPMINF_OUTPUTS; ++k)
                if (in_scratch[k])
                    r.out[k] = s.out[k];
            call_routine(j, &r);
            interleave_pieces(j, set, &r, q * n, (q_end - q) * n);
        }
        return;
    }
    /* Rows longer than a piece: one receiving point at a time, its row of
     * panels cut into runs passed as 1 x len grids. */
    for (long long q = q0; q < q1; ++q) {
        const struct sdpminf_slots row = sdpminf_rows(s, q, q + 1);
        for (long long p = 0; p < n; p += piece) {
            const long long len = p + piece < n ? piece : n - p;
            struct sdpminf_slots r = row;
            for (int k = 0; k < SDPMINF_INPUTS; ++k)
                if (sdpminf_input_set(k) == set)
                    r.in[k] += p; /* its panels' values, and its matrices' row of q */
            r.count[rows_slot] = 1;
            r.count[rows_slot + 1] = (int)len;
            for (int k = 0; k < SDPMINF_OUTPUTS; ++k)
                r.out[k] = in_scratch[k] ? s.out[k] : r.out[k] + p;
            call_routine(j, &r);
            interleave_pieces(j, set, &r, q * n + p, len);
        }
    }
}

static void run_block(const struct job *j, long long b, void *scratch)
{
    const long long parts = j->call.blocks;
    if (j->call.kind == SDPMINF_POOL_INTERLEAVE) {
        const long long n = j->call.elements, e0 = n * b / parts, e1 = n * (b + 1) / parts;
        interleave(j->call.dest[0] + 2 * e0, j->call.re + e0, j->call.im + e0, e1 - e0,
                   j->call.streaming);
        return;
    }
    const long long q0 = j->nq * b / parts, q1 = j->nq * (b + 1) / parts;
    if (j->call.kind == SDPMINF_POOL_SPLIT) {
        const struct sdpminf_slots r = sdpminf_rows(j->call.args, q0, q1);
        call_routine(j, &r);
        return;
    }
    complex_set(j, SDPMINF_SOURCE_DOUBLET, q0, q1, scratch);
    complex_set(j, SDPMINF_DOUBLET_ONLY, q0, q1, scratch);
}

static void *scratch_of(void **p, size_t *have, size_t want)
{
    if (*have < want) {
        free(*p);
        *p = malloc(want);
        *have = *p ? want : 0;
    }
    return *p;
}

/* Worker w where job j wants it, before it takes a block; under the lock. */
static void place(struct worker *w, const struct job *j)
{
    if (j->ncpus == 0)
        return;
    cpu_set_t want;
    if (j->pinned_each) {
        CPU_ZERO(&want);
        CPU_SET((size_t)j->order[w->number % j->ncpus], &want);
    } else {
        want = j->cpus;
    }
    if (w->placed && CPU_EQUAL(&want, &w->where))
        return;
    /* A CPU gone offline, a sandbox: it runs where it is. */
    w->placed = pthread_setaffinity_np(w->thread, sizeof want, &want) == 0;
    if (w->placed)
        w->where = want;
}

static void *worker_loop(void *arg)
{
    struct worker *w = arg;
    pthread_mutex_lock(&pool_lock);
    for (;;) {
        struct job *j = pool_jobs;
        while (j && !open_to(j, w->number))
            j = j->next;
        if (!j) {
            w->sleeping = 1;
            pthread_cond_wait(&w->wake, &pool_lock);
            w->sleeping = 0;
            continue;
        }
        ++j->active;
        pthread_mutex_unlock(&pool_lock);
        void *scratch =
            j->scratch_bytes ? scratch_of(&w->scratch, &w->scratch_bytes, j->scratch_bytes) : NULL;
        if (scratch || !j->scratch_bytes)
            for (long long b = take(j, w->number); b >= 0; b = take(j, w->number))
                run_block(j, b, scratch);
        pthread_mutex_lock(&pool_lock);
        if (!scratch && j->scratch_bytes)
            __atomic_store_n(&j->given_back, 1, __ATOMIC_RELEASE);
        if (--j->active == 0 || j->given_back)
            pthread_cond_broadcast(&j->over);
    }
    return NULL;
}

/* Workers 0 .. n-1 exist (fewer if the system starts no more); under the lock. */
static int ensure_workers(int n)
{
    if (n > pool_room) {
        struct worker **grown = realloc(pool_workers, (size_t)n * sizeof *grown);
        if (!grown)
            return pool_size;
        pool_workers = grown;
        pool_room = n;
    }
    /* Workers start with every signal blocked: signals go to Python's threads. */
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    while (pool_size < n) {
        struct worker *w = calloc(1, sizeof *w);
        if (!w)
            break;
        w->number = pool_size;
        pthread_cond_init(&w->wake, NULL);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        const int rc = pthread_create(&w->thread, &attr, worker_loop, w);
        pthread_attr_destroy(&attr);
        if (rc != 0) {
            pthread_cond_destroy(&w->wake);
            free(w);
            break;
        }
        /* Named before the call goes on, as sdpminf-1, sdpminf-2, ... */
        char name[24];
        snprintf(name, sizeof name, "sdpminf-%d", (pool_size + 1) % 100000);
        pthread_setname_np(w->thread, name);
        pool_workers[pool_size++] = w;
    }
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    return pool_size;
}

/* Where the workers run: the caller's affinity set, or with `pin` one CPU
 * of it each, never the caller's, while there are CPUs enough. */
static void plan(struct job *j)
{
    CPU_ZERO(&j->cpus);
    if (sched_getaffinity(0, sizeof j->cpus, &j->cpus) != 0)
        return;
    const int here = sched_getcpu();
    int n = 0;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET((size_t)c, &j->cpus) && c != here)
            j->order[n++] = c;
    const int total = CPU_COUNT(&j->cpus);
    j->pinned_each = j->call.pin && n > 0 && j->workers <= total - 1;
    j->ncpus = j->pinned_each ? n : total;
}

static void ms_later(struct timespec *t, int ms)
{
    clock_gettime(CLOCK_MONOTONIC, t);
    t->tv_sec += ms / 1000;
    t->tv_nsec += (long)(ms % 1000) * 1000000L;
    if (t->tv_nsec >= 1000000000L) {
        t->tv_nsec -= 1000000000L;
        ++t->tv_sec;
    }
}

static int past(const struct timespec *t)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > t->tv_sec || (now.tv_sec == t->tv_sec && now.tv_nsec >= t->tv_nsec);
}

static pthread_condattr_t monotonic;
static pthread_once_t monotonic_once = PTHREAD_ONCE_INIT;
static void make_monotonic(void)
{
    pthread_condattr_init(&monotonic);
    pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC);
}

/* The caller's share and its wait, for at most c->wait_ms: blocks while any
 * is left, then the workers. Returns 1 once the job is over (its memory
 * freed, c->job NULL), 0 when the time ran out first. */
POOL_API int sdpminf_pool_wait(struct sdpminf_pool_call *c)
{
    struct job *j = c->job;
    if (!j)
        return 1;
    struct timespec deadline;
    ms_later(&deadline, c->wait_ms);
    for (;;) {
        for (long long b = take(j, -1); b >= 0; b = take(j, -1)) {
            run_block(j, b, j->caller_scratch);
            if (past(&deadline))
                return 0;
        }
        /* Every block is taken (or the job stopped), but for those of workers
         * still to come with `fixed`: no other worker joins any more. */
        pthread_mutex_lock(&pool_lock);
        while ((j->active > 0 || blocks_left(j)) && !(j->given_back && blocks_left(j))) {
            if (pthread_cond_timedwait(&j->over, &pool_lock, &deadline) == ETIMEDOUT) {
                pthread_mutex_unlock(&pool_lock);
                return 0;
            }
        }
        if (j->active == 0 && !blocks_left(j))
            break;
        pthread_mutex_unlock(&pool_lock); /* blocks given back: the caller's now */
    }
    struct job **at = &pool_jobs;
    while (*at != j)
        at = &(*at)->next;
    *at = j->next;
    pthread_mutex_unlock(&pool_lock);
    c->job = NULL;
    pthread_cond_destroy(&j->over);
    free(j->caller_scratch);
    free(j->claimed);
    free(j);
    return 1;
}

/* Starts the call: its job, woken workers, then the caller's share and wait
 * as sdpminf_pool_wait. Returns -1 (nothing started or written) when there
 * is no memory for the job. */
POOL_API int sdpminf_pool_run(struct sdpminf_pool_call *c)
{
    pthread_once(&pool_once, register_fork);
    pthread_once(&monotonic_once, make_monotonic);
    struct job *j = calloc(1, sizeof *j);
    if (!j)
        return -1;
    j->call = *c;
    j->call.job = NULL;
    const int *n = c->args.count;
    j->nq = sdpminf_grid_count(n[SDPMINF_MC], n[SDPMINF_NC]);
    j->na = sdpminf_grid_count(n[SDPMINF_MP], n[SDPMINF_NP]);
    j->nb = sdpminf_grid_count(n[SDPMINF_MD], n[SDPMINF_ND]);
    if (c->kind == SDPMINF_POOL_COMPLEX) {
        /* A worker without scratch takes no block; the caller needs its own. */
        j->scratch_bytes = (size_t)(most_outputs_of_a_set() * c->piece_pairs) * sizeof(double);
        j->caller_scratch = malloc(j->scratch_bytes);
        if (!j->caller_scratch) {
            free(j);
            return -1;
        }
    }
    pthread_cond_init(&j->over, &monotonic);
    long long most = c->blocks - 1; /* the caller takes one */
    j->workers = c->threads - 1 < most ? c->threads - 1 : (int)(most > 0 ? most : 0);
    if (j->workers > 0) {
        plan(j);
        if (j->pinned_each)
            j->claimed = calloc((size_t)c->blocks, 1);
    }
    pthread_mutex_lock(&pool_lock);
    if (j->workers > 0 && ensure_workers(j->workers) < j->workers)
        j->workers = pool_size;
    /* One block a thread, pinned: each its own (the flags come from calloc). */
    if (j->pinned_each && c->blocks <= (long long)j->workers + 1 && j->claimed)
        j->fixed = 1;
    struct job **at = &pool_jobs;
    while (*at)
        at = &(*at)->next;
    *at = j;
    for (int k = 0; k < j->workers; ++k) {
        place(pool_workers[k], j);
        if (pool_workers[k]->sleeping)
            pthread_cond_signal(&pool_workers[k]->wake);
    }
    pthread_mutex_unlock(&pool_lock);
    c->job = j;
    return sdpminf_pool_wait(c);
}

/* No block of the call is handed out any more; those running finish. */
POOL_API void sdpminf_pool_stop(struct sdpminf_pool_call *c)
{
    struct job *j = c->job;
    if (j)
        __atomic_store_n(&j->stopped, 1, __ATOMIC_RELEASE);
}
