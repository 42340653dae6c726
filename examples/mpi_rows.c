/*
 * MPI example: one (K, M) of a problem too large for one machine, computed
 * by rows of receiving points on every rank and written with MPI-IO.
 *
 *   mpirun -np 4 mpi_rows [--rows MC] [--cols NC] [--k K] [--mach M] OUT
 *
 * The receiving points are an MC x NC grid. Each rank takes a contiguous
 * range of its rows, as evenly as whole rows allow (the first MC % size
 * ranks one row more), builds the inputs of its rows alone, calls the
 * routine once on them, and writes its rows of the six outputs into OUT.
 * OUT is the six matrices one after the other, src_re, src_im, dbl_re,
 * dbl_im (Nc x Na each) and dd_re, dd_im (Nc x Nb), row-major native
 * doubles: exactly the arrays one call over the whole grid writes, so
 * that file is the same bits whatever the number of ranks.
 *
 * The rows are independent: a rank needs the panels and its own rows of the
 * steady matrices, nothing from another rank. The problem is a sample one
 * (a flat wing of 12 x 20 source-and-doublet panels and a wake of 6 x 20
 * doublet panels, steady coefficients from a formula), made of exact
 * operations so that examples/mpi_rows.py builds the same bits.
 */
#include <limits.h>
#include <mpi.h>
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

int main(int argc, char **argv)
{
    int rank, size, mc = 40, nc = 20, a, row0, rows, ok = 1, k, errors = 0;
    double flow[2] = {2.0, 0.7};
    const char *path = NULL;
    struct rows_problem p;
    double *out[6];
    long n_out[6];
    MPI_Offset at = 0;
    MPI_File fh;
    char msg[MPI_MAX_ERROR_STRING];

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
    for (k = 0; k < 6; ++k) {
        n_out[k] = p.nq * (k < 4 ? p.na : p.nb);
        out[k] = alloc_doubles(n_out[k]);
    }
    sdpminf_unsteady_subsonic(p.xc, p.yc, p.zc, p.xp, p.yp, p.zp, p.nxp, p.xd, p.yd, p.zd,
                              p.src_steady, p.dbl_steady, p.dd_steady, flow, rows, nc, MP, NP, MD,
                              ND, out[0], out[1], out[2], out[3], out[4], out[5]);

    /* Every rank writes its rows of each matrix at their place in the file. */
    if (MPI_File_open(MPI_COMM_WORLD, path, MPI_MODE_WRONLY | MPI_MODE_CREATE, MPI_INFO_NULL,
                      &fh) != MPI_SUCCESS) {
        if (rank == 0)
            fprintf(stderr, "mpi_rows: cannot open %s\n", path);
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
    MPI_File_set_size(fh, 0);
    for (k = 0; k < 6; ++k) {
        const long per_row = (long)nc * (k < 4 ? p.na : p.nb);
        MPI_Status st;
        int rc, len;
        rc = MPI_File_write_at_all(fh, at + (MPI_Offset)row0 * per_row * 8, out[k], (int)n_out[k],
                                   MPI_DOUBLE, &st);
        if (rc != MPI_SUCCESS) {
            MPI_Error_string(rc, msg, &len);
            fprintf(stderr, "mpi_rows: rank %d: writing %s: %s\n", rank, path, msg);
            errors = 1;
        }
        at += (MPI_Offset)mc * per_row * 8;
    }
    if (MPI_File_close(&fh) != MPI_SUCCESS)
        errors = 1;
    MPI_Allreduce(MPI_IN_PLACE, &errors, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    if (rank == 0 && !errors)
        printf("%d x %d receiving points against %ld + %ld panels on %d ranks, %d to %d rows "
               "each: %s\n",
               mc, nc, p.na, p.nb, size, mc / size, mc / size + (mc % size != 0), path);
    for (k = 0; k < 6; ++k)
        free(out[k]);
    free(p.xc), free(p.yc), free(p.zc);
    free(p.src_steady), free(p.dbl_steady), free(p.dd_steady);
    MPI_Finalize();
    return errors;
}
