/* The thread pool against one call of the routine, bit for bit: every kind of
 * job, placement, split and piece size, calls from several threads at once,
 * and calls stopped while they run (which must end, and leave the next call
 * exact). Built beside the pool, run by CTest (also under ThreadSanitizer):
 *
 *     pool_test LIBRARY
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "load_routine.h"
#include "sdpminf_pool.h"

enum { MC = 7, NC = 9, MP = 5, NP = 11, MD = 3, ND = 13 };
enum { NQ = MC * NC, NA = MP * NP, NB = MD * ND };

static sdpminf_unsteady_subsonic_fn routine;
static double inputs[SDPMINF_INPUTS][NQ * NA];
static double want[SDPMINF_OUTPUTS][NQ * NA];
static const double flow[2] = {1.7, 0.45};

static struct sdpminf_slots slots(double (*out)[NQ * NA])
{
    struct sdpminf_slots s;
    for (int k = 0; k < SDPMINF_INPUTS; ++k)
        s.in[k] = inputs[k];
    s.flow = flow;
    const int counts[SDPMINF_COUNTS] = {MC, NC, MP, NP, MD, ND};
    memcpy(s.count, counts, sizeof counts);
    for (int k = 0; k < SDPMINF_OUTPUTS; ++k)
        s.out[k] = out ? out[k] : NULL;
    return s;
}

/* Runs c to its end, stopping it after `stop_after` waits when that is >= 0. */
static int run(struct sdpminf_pool_call *c, int stop_after)
{
    void *fn;
    memcpy(&fn, &routine, sizeof fn);
    c->routine = fn;
    c->wait_ms = 1;
    int done = sdpminf_pool_run(c), waits = 0;
    if (done < 0)
        return 0;
    while (!done) {
        if (waits++ == stop_after)
            sdpminf_pool_stop(c);
        done = sdpminf_pool_wait(c);
    }
    return c->job == NULL;
}

static int same(const void *a, const void *b, size_t n) { return memcmp(a, b, n) == 0; }

/* Elements of output slot k. */
static long long elements(int k)
{
    return (long long)NQ * (sdpminf_output_set(k) == SDPMINF_SOURCE_DOUBLET ? NA : NB);
}

/* The complex call, checked against `want`, its output slots joined in
 * pairs (slot k and k + 1 of one panel set, k even) where `pairs` says so,
 * else each alone: the pool follows whatever the caller says. The arrays are
 * 16-byte aligned but the last, 8 bytes off (no streaming). */
static int check_complex(int threads, int pin, long long blocks, long long piece, int streaming,
                         int pairs)
{
    struct sdpminf_pool_call z = {.kind = SDPMINF_POOL_COMPLEX,
                                  .threads = threads,
                                  .pin = pin,
                                  .blocks = blocks,
                                  .piece_pairs = piece,
                                  .args = slots(NULL),
                                  .streaming = streaming};
    long long total = 2;
    for (int k = 0; k < SDPMINF_OUTPUTS; ++k)
        total += elements(k);
    uint64_t *buf = aligned_alloc(16, sizeof(uint64_t) * (size_t)total);
    if (!buf)
        return 0;
    long long at = 0;
    for (int k = 0; k < SDPMINF_OUTPUTS; ++k) {
        const int pair = pairs && k % 2 == 0 && k + 1 < SDPMINF_OUTPUTS &&
                         sdpminf_output_set(k) == sdpminf_output_set(k + 1);
        if (k + 1 + pair >= SDPMINF_OUTPUTS)
            at += 1; /* the last array */
        z.joined[k] = pair ? SDPMINF_POOL_PAIR : SDPMINF_POOL_ALONE;
        z.dest[k] = buf + at;
        at += elements(k) * (1 + pair);
        if (pair)
            z.joined[++k] = SDPMINF_POOL_IMAGINARY;
    }
    int ok = run(&z, -1);
    for (int k = 0; ok && k < SDPMINF_OUTPUTS; ++k) {
        const uint64_t *d = z.dest[k];
        for (long long q = 0; ok && q < elements(k); ++q)
            ok = z.joined[k] == SDPMINF_POOL_ALONE ? same(&d[q], &want[k][q], 8)
                                                   : z.joined[k] != SDPMINF_POOL_PAIR ||
                                                         (same(&d[2 * q], &want[k][q], 8) &&
                                                          same(&d[2 * q + 1], &want[k + 1][q], 8));
    }
    free(buf);
    return ok;
}

/* The split call, the complex one (joined in pairs and each alone), and two
 * of the split call's arrays interleaved, each checked against `want`. */
static int check(int threads, int pin, long long blocks, long long piece, int streaming)
{
    double(*split)[NQ * NA] = calloc(SDPMINF_OUTPUTS, sizeof *split); /* each caller its own */
    if (!split)
        return 0;
    struct sdpminf_pool_call c = {.kind = SDPMINF_POOL_SPLIT,
                                  .threads = threads,
                                  .pin = pin,
                                  .blocks = blocks,
                                  .args = slots(split)};
    int ok = run(&c, -1);
    for (int k = 0; ok && k < SDPMINF_OUTPUTS; ++k)
        ok = same(split[k], want[k], sizeof(double) * (size_t)elements(k));
    ok = ok && check_complex(threads, pin, blocks, piece, streaming, 1) &&
         check_complex(threads, pin, blocks, piece, streaming, 0);
    const long long n = elements(0) < elements(1) ? elements(0) : elements(1);
    uint64_t *cx = aligned_alloc(16, sizeof(uint64_t) * 2 * (size_t)n);
    if (!ok || !cx) {
        free(split);
        free(cx);
        return 0;
    }
    struct sdpminf_pool_call i = {.kind = SDPMINF_POOL_INTERLEAVE,
                                  .threads = threads,
                                  .pin = pin,
                                  .blocks = blocks,
                                  .dest = {cx},
                                  .re = (const uint64_t *)split[0],
                                  .im = (const uint64_t *)split[1],
                                  .elements = n,
                                  .streaming = streaming};
    ok = run(&i, -1);
    for (long long q = 0; ok && q < n; ++q)
        ok = same(&cx[2 * q], &want[0][q], 8) && same(&cx[2 * q + 1], &want[1][q], 8);
    free(cx);
    free(split);
    return ok;
}

static void *many(void *arg)
{
    int *ok = arg;
    for (int r = 0; r < 20 && *ok; ++r)
        *ok = check(3 + r % 3, r % 2, 4 * (3 + r % 3), 1 + 37 * r, r % 2);
    return NULL;
}

int main(int argc, char **argv)
{
    const char *why = "";
    if (argc != 2 || !(routine = load_routine(argv[1], &why))) {
        fprintf(stderr, "usage: pool_test LIBRARY (%s)\n", argc == 2 ? why : "no library");
        return 2;
    }
    uint64_t x = 88172645463325252u;
    for (int k = 0; k < SDPMINF_INPUTS; ++k)
        for (int e = 0; e < NQ * NA; ++e) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            inputs[k][e] = (double)(x >> 11) * 0x1p-52 * 6.0 - 3.0;
        }
    struct sdpminf_slots s = slots(want);
    sdpminf_call(routine, &s);

    int failed = 0;
    const int threads[] = {1, 2, 3, 8};
    const long long pieces[] = {7, NA, 2 * NA + 3, 16384};
    for (int t = 0; t < 4; ++t)
        for (int pin = 0; pin < 2; ++pin)
            for (int per = 1; per <= 4; per += 3)
                for (int p = 0; p < 4; ++p)
                    if (!check(threads[t], pin, threads[t] * per, pieces[p], p % 2)) {
                        fprintf(stderr, "differs: %d threads, pin %d, %d blocks, pieces %lld\n",
                                threads[t], pin, threads[t] * per, pieces[p]);
                        failed = 1;
                    }
    pthread_t callers[3];
    int ok[3] = {1, 1, 1};
    for (int k = 0; k < 3; ++k)
        pthread_create(&callers[k], NULL, many, &ok[k]);
    for (int k = 0; k < 3; ++k) {
        pthread_join(callers[k], NULL);
        if (!ok[k]) {
            fprintf(stderr, "differs: calls from three threads at once\n");
            failed = 1;
        }
    }
    /* Stopped at once, or after a wait: the call ends, and the next is exact. */
    static double out[SDPMINF_OUTPUTS][NQ * NA];
    for (int stop_after = 0; stop_after < 3; ++stop_after) {
        struct sdpminf_pool_call c = {
            .kind = SDPMINF_POOL_SPLIT, .threads = 4, .pin = 1, .blocks = NQ, .args = slots(out)};
        if (!run(&c, stop_after) || !check(4, stop_after % 2, 16, 100, 0)) {
            fprintf(stderr, "a stopped call did not end, or the next one differs\n");
            failed = 1;
        }
    }
    puts(failed ? "FAILED" : "ok");
    return failed;
}
