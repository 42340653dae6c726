/*
 * MPI example: one (K, M) of a problem too large for one machine, computed
 * by rows of receiving points on every rank and written with MPI-IO.
 *
 *   mpirun -np 4 mpi_rows [--rows MC] [--cols NC] [--k K] [--mach M] OUT
 *
 * The receiving points are an MC x NC grid. Each rank takes a contiguous
 * range of its rows, as evenly as whole rows allow (the first MC % size
 * ranks one row more), builds the inputs of its rows alone, calls the
 * routine once on them, and writes its rows of every output into OUT.
 * OUT is the output matrices one after the other in the order of the call
 * (Nc x Na for the source-and-doublet panels, Nc x Nb for the doublet-only
 * ones), row-major native doubles: exactly the arrays one call over the
 * whole grid writes, so that file is the same bits whatever the number of
 * ranks.
 *
 * Every write's count is checked, and after a barrier the file's size; a
 * shortfall (a full file system, a file size limit) names the rank and the
 * file, and the program exits with status 1. Only then does rank 0 write
 * OUT.json, which says what OUT holds (the flow, dtype, byte order, each
 * array's name, shape and offset; docs/python.md reads it): a file without
 * its OUT.json is not a result. A run first removes an OUT.json left by an
 * earlier one.
 *
 * The rows are independent: a rank needs the panels and its own rows of the
 * steady matrices, nothing from another rank. The problem is a sample one
 * (a flat wing of 12 x 20 source-and-doublet panels and a wake of 6 x 20
 * doublet panels, steady coefficients from a formula), made of exact
 * operations so that examples/mpi_rows.py builds the same bits and the same
 * OUT.json.
 */
#define _POSIX_C_SOURCE 200809L /* signal, SIGXFSZ */
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <mpi.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sdpminf_unsteadyso.h"

enum { MP = 12, NP = 20, MD = 6, ND = 20 };

/* The inputs of receiving rows [row0, row0 + rows) of an mc x nc grid. */
struct rows_problem {
    long nq, na, nb;
    double *xc, *yc, *zc, xp[MP * NP], yp[MP * NP], zp[MP * NP], nxp[MP * NP];
    double xd[MD * ND], yd[MD * ND], zd[MD * ND];
    double *src_steady, *dbl_steady, *dd_steady;
};

static double *alloc_doubles(long n)
{
    double *p = malloc((size_t)(n > 0 ? n : 1) * sizeof(double));
    if (!p) {
        fprintf(stderr, "mpi_rows: out of memory\n");
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
    return p;
}

static void build(struct rows_problem *p, int mc, int nc, int row0, int rows)
{
    long q, s, e;
    int i, j, k, l;
    p->nq = (long)rows * nc, p->na = MP * NP, p->nb = MD * ND;
    p->xc = alloc_doubles(p->nq), p->yc = alloc_doubles(p->nq), p->zc = alloc_doubles(p->nq);
    for (i = 0; i < rows; ++i)
        for (j = 0; j < nc; ++j) {
            e = (long)i * nc + j;
            p->xc[e] = (j + 0.75) / nc;
            p->yc[e] = (row0 + i + 0.5) / mc * 4.0;
            p->zc[e] = 0.0;
        }
    for (k = 0; k < MP; ++k)
        for (l = 0; l < NP; ++l) {
            e = k * NP + l;
            p->xp[e] = (l + 0.25) / NP;
            p->yp[e] = (k + 0.5) / MP * 4.0;
            p->zp[e] = 0.015625;
            p->nxp[e] = -0.125;
        }
    for (k = 0; k < MD; ++k)
        for (l = 0; l < ND; ++l) {
            e = k * ND + l;
            p->xd[e] = 1.0 + (k + 0.5) / MD * 2.0;
            p->yd[e] = (l + 0.5) / ND * 4.0;
            p->zd[e] = 0.0;
        }
    p->src_steady = alloc_doubles(p->nq * p->na);
    p->dbl_steady = alloc_doubles(p->nq * p->na);
    p->dd_steady = alloc_doubles(p->nq * p->nb);
    for (q = 0; q < p->nq; ++q) {
        const double g = (double)((long)row0 * nc + q); /* the point's number in the grid */
        for (s = 0; s < p->na; ++s) {
            p->src_steady[q * p->na + s] = 1.0 / (1.0 + g + (double)s);
            p->dbl_steady[q * p->na + s] = (g - (double)s) / (2.0 + g + (double)s);
        }
        for (s = 0; s < p->nb; ++s)
            p->dd_steady[q * p->nb + s] = -0.5 / (1.0 + g + 3.0 * (double)s);
    }
}

static int parse_int(const char *s, int *out)
{
    char *end;
    long v = strtol(s, &end, 10);
    if (end == s || *end || v < 1 || v > 1000000)
        return 0;
    *out = (int)v;
    return 1;
}

static int parse_double(const char *s, double *out)
{
    char *end;
    *out = strtod(s, &end);
    return end != s && !*end;
}

/* The outputs in the order of the call below: each one's name and panel set
 * (0: source-and-doublet, 1: doublet-only). */
static const struct {
    const char *name;
    int set;
} outputs[] = {{"src_re", 0}, {"src_im", 0}, {"dbl_re", 0},
               {"dbl_im", 0}, {"dd_re", 1},  {"dd_im", 1}};
enum { N_OUT = sizeof outputs / sizeof outputs[0] };

/* OUT.json: what OUT holds. Its text is the same from examples/mpi_rows.py,
 * numbers with 17 significant digits, which give each double back exactly. */
static int write_sidecar(const char *path, const double flow[2], int mc, int nc)
{
    const union {
        unsigned short u;
        unsigned char c[2];
    } one = {1};
    const int sets[2][2] = {{MP, NP}, {MD, ND}}; /* the two panel grids */
    char meta[4096], tmp[4096];
    long long at = 0;
    FILE *f;
    int k, ok;
    if (snprintf(meta, sizeof meta, "%s.json", path) >= (int)sizeof meta ||
        snprintf(tmp, sizeof tmp, "%s.json.part", path) >= (int)sizeof tmp)
        return 0;
    f = fopen(tmp, "w");
    if (!f)
        return 0;
    fprintf(f,
            "{\n  \"format\": \"sdpminf mpi_rows 1\",\n"
            "  \"flow\": {\"K\": %.17g, \"M\": %.17g},\n"
            "  \"dtype\": \"float64\",\n  \"byte_order\": \"%s\",\n  \"arrays\": [\n",
            flow[0], flow[1], one.c[0] ? "little" : "big");
    for (k = 0; k < N_OUT; ++k) {
        const int *panels = sets[outputs[k].set];
        fprintf(f, "    {\"name\": \"%s\", \"shape\": [%d, %d, %d, %d], \"offset\": %lld}%s\n",
                outputs[k].name, mc, nc, panels[0], panels[1], at, k < N_OUT - 1 ? "," : "");
        at += 8LL * mc * nc * panels[0] * panels[1];
    }
    fprintf(f, "  ],\n  \"bytes\": %lld\n}\n", at);
    ok = !ferror(f);
    ok = fclose(f) == 0 && ok;
    ok = ok && rename(tmp, meta) == 0;
    if (!ok)
        remove(tmp);
    return ok;
}

int main(int argc, char **argv)
{
    int rank, size, mc = 40, nc = 20, a, row0, rows, ok = 1, k, rc, len, errors = 0;
    double flow[2] = {2.0, 0.7};
    const char *path = NULL;
    struct rows_problem p;
    double *out[N_OUT];
    long n_out[N_OUT];
    MPI_Offset at = 0, bytes = 0, want;
    MPI_File fh;
    char msg[MPI_MAX_ERROR_STRING], meta[4096];

    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    for (a = 1; a < argc && ok; ++a) {
        if (strcmp(argv[a], "--rows") == 0 && a + 1 < argc)
            ok = parse_int(argv[++a], &mc);
        else if (strcmp(argv[a], "--cols") == 0 && a + 1 < argc)
            ok = parse_int(argv[++a], &nc);
        else if (strcmp(argv[a], "--k") == 0 && a + 1 < argc)
            ok = parse_double(argv[++a], &flow[0]);
        else if (strcmp(argv[a], "--mach") == 0 && a + 1 < argc)
            ok = parse_double(argv[++a], &flow[1]);
        else if (!path && argv[a][0] != '-')
            path = argv[a];
        else
            ok = 0;
    }
    if (!ok || !path) {
        if (rank == 0)
            fprintf(
                stderr,
                "usage: mpirun -np N mpi_rows [--rows MC] [--cols NC] [--k K] [--mach M] OUT\n");
        MPI_Finalize();
        return 2;
    }
    /* The method is subsonic. */
    if (!isfinite(flow[0]) || !isfinite(flow[1]) || !(fabs(flow[1]) < 1.0)) {
        if (rank == 0)
            fprintf(stderr, "mpi_rows: the flow (K = %g, M = %g) needs a finite K and |M| < 1\n",
                    flow[0], flow[1]);
        MPI_Finalize();
        return 2;
    }
    if (snprintf(meta, sizeof meta, "%s.json", path) >= (int)sizeof meta) {
        if (rank == 0)
            fprintf(stderr, "mpi_rows: the path is too long: %s\n", path);
        MPI_Finalize();
        return 2;
    }

    /* Rows [row0, row0 + rows): the first mc % size ranks take one more. */
    rows = mc / size + (rank < mc % size);
    row0 = rank * (mc / size) + (rank < mc % size ? rank : mc % size);
    /* Each rank's matrices must stay within the routine's 2^31 - 1 elements;
     * the whole grid's need not. */
    ok = (long)rows * nc <= INT_MAX / (MP * NP);
    MPI_Allreduce(MPI_IN_PLACE, &ok, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    if (!ok) {
        if (rank == 0)
            fprintf(stderr, "mpi_rows: at most %d receiving points per rank; use more ranks\n",
                    INT_MAX / (MP * NP));
        MPI_Finalize();
        return 2;
    }
    build(&p, mc, nc, row0, rows);
    for (k = 0; k < N_OUT; ++k) {
        n_out[k] = p.nq * (outputs[k].set == 0 ? p.na : p.nb);
        out[k] = alloc_doubles(n_out[k]);
    }
    sdpminf_unsteady_subsonic(p.xc, p.yc, p.zc, p.xp, p.yp, p.zp, p.nxp, p.xd, p.yd, p.zd,
                              p.src_steady, p.dbl_steady, p.dd_steady, flow, rows, nc, MP, NP, MD,
                              ND, out[0], out[1], out[2], out[3], out[4], out[5]);

    /* A write past a file size limit fails with EFBIG rather than killing the
     * rank, so that the check below can say so. */
#ifdef SIGXFSZ
    signal(SIGXFSZ, SIG_IGN);
#endif
    /* The description of an earlier run must not stay beside this one's file. */
    if (rank == 0 && remove(meta) != 0 && errno != ENOENT) {
        fprintf(stderr, "mpi_rows: cannot remove %s: %s\n", meta, strerror(errno));
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
    /* Every rank writes its rows of each matrix at their place in the file. */
    if (MPI_File_open(MPI_COMM_WORLD, path, MPI_MODE_WRONLY | MPI_MODE_CREATE, MPI_INFO_NULL,
                      &fh) != MPI_SUCCESS) {
        if (rank == 0)
            fprintf(stderr, "mpi_rows: cannot open %s\n", path);
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
    rc = MPI_File_set_size(fh, 0);
    if (rc != MPI_SUCCESS) {
        MPI_Error_string(rc, msg, &len);
        fprintf(stderr, "mpi_rows: rank %d: cannot empty %s: %s\n", rank, path, msg);
        errors = 1;
    }
    for (k = 0; k < N_OUT; ++k) {
        const long per_row = (long)nc * (outputs[k].set == 0 ? p.na : p.nb);
        MPI_Status st;
        int count = 0;
        rc = MPI_File_write_at_all(fh, at + (MPI_Offset)row0 * per_row * 8, out[k], (int)n_out[k],
                                   MPI_DOUBLE, &st);
        if (rc == MPI_SUCCESS && MPI_Get_count(&st, MPI_DOUBLE, &count) != MPI_SUCCESS)
            count = MPI_UNDEFINED;
        if (rc != MPI_SUCCESS || count != n_out[k]) {
            if (rc != MPI_SUCCESS)
                MPI_Error_string(rc, msg, &len);
            else
                snprintf(msg, sizeof msg, "%d of %ld doubles written", count, n_out[k]);
            fprintf(stderr, "mpi_rows: rank %d: writing its rows of %s into %s: %s\n", rank,
                    outputs[k].name, path, msg);
            errors = 1;
        }
        at += (MPI_Offset)mc * per_row * 8;
    }
    /* Whatever each rank saw, the file must hold every byte of every rank. */
    want = at;
    MPI_Barrier(MPI_COMM_WORLD);
    if (rank == 0 && (MPI_File_get_size(fh, &bytes) != MPI_SUCCESS || bytes != want)) {
        fprintf(stderr, "mpi_rows: rank 0: %s has %lld of its %lld bytes\n", path, (long long)bytes,
                (long long)want);
        errors = 1;
    }
    if (MPI_File_close(&fh) != MPI_SUCCESS) {
        fprintf(stderr, "mpi_rows: rank %d: closing %s failed\n", rank, path);
        errors = 1;
    }
    MPI_Allreduce(MPI_IN_PLACE, &errors, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    if (rank == 0 && !errors && !write_sidecar(path, flow, mc, nc)) {
        fprintf(stderr, "mpi_rows: rank 0: cannot write %s: %s\n", meta, strerror(errno));
        errors = 1;
    }
    if (rank == 0 && !errors &&
        (printf("%d x %d receiving points against %ld + %ld panels on %d ranks, %d to %d rows "
                "each: %s and %s\n",
                mc, nc, p.na, p.nb, size, mc / size, mc / size + (mc % size != 0), path,
                meta) < 0 ||
         fflush(stdout) != 0))
        errors = 1;
    if (rank == 0 && errors)
        fprintf(stderr, "mpi_rows: FAILED: %s is not a complete result\n", path);
    for (k = 0; k < N_OUT; ++k)
        free(out[k]);
    free(p.xc), free(p.yc), free(p.zc);
    free(p.src_steady), free(p.dbl_steady), free(p.dd_steady);
    MPI_Finalize();
    return errors;
}
