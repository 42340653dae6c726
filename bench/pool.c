/* The benchmark's pthreads host over the shipped library. */
#include "pool.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>

#include "sdpminf_unsteadyso.h"

struct pool {
    int threads;
    pthread_t *workers;
    pthread_mutex_t lock;
    pthread_cond_t start, done;
    unsigned long generation; /* bumped for every job */
    int pending;              /* workers still on the current job */
    int stopping;
    pool_job job;
    void *ctx;
};

struct worker_arg {
    struct pool *p;
    int part;
};

static void *worker(void *arg)
{
    struct worker_arg *w = arg;
    struct pool *p = w->p;
    const int part = w->part;
    free(w);
    unsigned long seen = 0;
    for (;;) {
        pthread_mutex_lock(&p->lock);
        while (p->generation == seen && !p->stopping)
            pthread_cond_wait(&p->start, &p->lock);
        if (p->stopping) {
            pthread_mutex_unlock(&p->lock);
            return NULL;
        }
        seen = p->generation;
        pool_job job = p->job;
        void *ctx = p->ctx;
        pthread_mutex_unlock(&p->lock);
        job(ctx, part, p->threads);
        pthread_mutex_lock(&p->lock);
        if (--p->pending == 0)
            pthread_cond_signal(&p->done);
        pthread_mutex_unlock(&p->lock);
    }
}

struct pool *pool_start(int threads)
{
    struct pool *p = calloc(1, sizeof *p);
    p->threads = threads;
    p->workers = calloc((size_t)threads, sizeof *p->workers);
    pthread_mutex_init(&p->lock, NULL);
    pthread_cond_init(&p->start, NULL);
    pthread_cond_init(&p->done, NULL);
    for (int i = 0; i + 1 < threads; ++i) {
        struct worker_arg *w = malloc(sizeof *w);
        w->p = p;
        w->part = i;
        pthread_create(&p->workers[i], NULL, worker, w);
    }
    return p;
}

void pool_run(struct pool *p, pool_job job, void *ctx)
{
    pthread_mutex_lock(&p->lock);
    p->job = job;
    p->ctx = ctx;
    p->pending = p->threads - 1;
    ++p->generation;
    pthread_cond_broadcast(&p->start);
    pthread_mutex_unlock(&p->lock);
    job(ctx, p->threads - 1, p->threads);
    pthread_mutex_lock(&p->lock);
    while (p->pending > 0)
        pthread_cond_wait(&p->done, &p->lock);
    pthread_mutex_unlock(&p->lock);
}

void pool_stop(struct pool *p)
{
    pthread_mutex_lock(&p->lock);
    p->stopping = 1;
    pthread_cond_broadcast(&p->start);
    pthread_mutex_unlock(&p->lock);
    for (int i = 0; i + 1 < p->threads; ++i)
        pthread_join(p->workers[i], NULL);
    pthread_mutex_destroy(&p->lock);
    pthread_cond_destroy(&p->start);
    pthread_cond_destroy(&p->done);
    free(p->workers);
    free(p);
}

void *load_routine(const char *path)
{
    void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    return lib ? dlsym(lib, "sdpminf_unsteady_subsonic") : NULL;
}

void library_part(void *arg, int part, int parts)
{
    const struct library_call *c = arg;
    const int q0 = (int)((int64_t)c->nq * part / parts);
    const int q1 = (int)((int64_t)c->nq * (part + 1) / parts);
    const int64_t na = (int64_t)c->mp * c->np, nb = (int64_t)c->md * c->nd;
    sdpminf_unsteady_subsonic_fn fn;
    *(void **)(&fn) = c->routine;
    fn(c->xc + q0, c->yc + q0, c->zc + q0, c->xp, c->yp, c->zp, c->nxp, c->xd, c->yd, c->zd,
       c->src_steady + q0 * na, c->dbl_steady + q0 * na, c->dd_steady + q0 * nb, c->flow, q1 - q0,
       1, c->mp, c->np, c->md, c->nd, c->src_re + q0 * na, c->src_im + q0 * na, c->dbl_re + q0 * na,
       c->dbl_im + q0 * na, c->dd_re + q0 * nb, c->dd_im + q0 * nb);
}
