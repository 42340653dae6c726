/*
 * The digest cases for the MEX host, in MATLAB's order, and the digest of
 * what the MEX host gives back, in the library's order.
 *
 *   mex_cases inputs FILE            writes every case of digest_cases.h
 *   mex_cases digest [--expect HEX] FILE
 *                                    reads the outputs of every case and
 *                                    prints their digest
 *
 * Both files are raw native doubles, case after case. A case of the inputs
 * file is the counts in slot order (as the table has them, zero or negative
 * included) and K, M, then the inputs in slot order (routine_slots.h), each
 * as MATLAB stores it: a grid as an [m, n] matrix, so point (i, j) at
 * i + j*m, and a matrix as [Nc, Na], so pair (q, s) at q + s*Nc, with q and
 * s MATLAB's point and panel numbers. A case of the outputs file is the
 * outputs in slot order (the real and imaginary parts of each of the MEX
 * host's complex results), each [Nc, Na] or [Nc, Nb] in the same order.
 *
 * The MEX host refuses a flow that is not subsonic (|M| >= 1) or not finite;
 * the outputs file has nothing for those cases (the test checks that the
 * host refused them), and their outputs come from the library, called here,
 * so the digest is still that of every case.
 *
 * So the test of the MEX host checks its whole conversion, both ways, with
 * the cases and the digest every other host uses.
 */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "digest_cases.h"
#include "sdpminf_unsteadyso.h"

/* Whether the MEX host refuses the case's flow pair. */
static int refused(const struct digest_problem *p)
{
    return !isfinite(p->flow[0]) || !isfinite(p->flow[1]) || fabs(p->flow[1]) >= 1;
}

/* MATLAB's number of the point (i, j) of an m x n grid whose library
 * number is q = i*n + j. */
static long matlab_index(long q, int m, int n) { return q % n * m + q / n; }

/* MATLAB's element of the library's element e of a points x panels matrix. */
static long matlab_pair(long e, const struct digest_problem *p, int panel_m, int panel_n,
                        long n_panels)
{
    const long q = e / n_panels, s = e % n_panels;
    return matlab_index(q, p->mc, p->nc) + matlab_index(s, panel_m, panel_n) * p->nq;
}

/* Where MATLAB holds the library's element e of an array of point grid
 * `set`: one value per point, or a matrix (as every output is). */
static long matlab_element(enum sdpminf_slot_set set, int matrix, long e,
                           const struct digest_problem *p)
{
    const struct sdpminf_slots s = digest_problem_slots(p);
    const int m = s.count[2 * set], n = s.count[2 * set + 1]; /* sdpminf_points_of */
    return matrix ? matlab_pair(e, p, m, n, (long)sdpminf_points_of(&s, set))
                  : matlab_index(e, m, n);
}

/* fopen, saying why when it fails. */
static FILE *open_cases_file(const char *path, const char *mode)
{
    FILE *f = fopen(path, mode);
    if (!f)
        perror(path);
    return f;
}

static int write_inputs(const char *path)
{
    FILE *f = open_cases_file(path, "wb");
    int c, k;
    long e;
    if (!f)
        return 1;
    for (c = 0; c < digest_problem_count(); ++c) {
        struct digest_problem p;
        double head[SDPMINF_COUNTS + 2];
        struct sdpminf_slots s;
        digest_problem_make(c, &p);
        s = digest_problem_slots(&p);
        for (k = 0; k < SDPMINF_COUNTS; ++k)
            head[k] = s.count[k];
        head[SDPMINF_COUNTS] = p.flow[0], head[SDPMINF_COUNTS + 1] = p.flow[1];
        fwrite(head, sizeof head[0], SDPMINF_COUNTS + 2, f);
        for (k = 0; k < SDPMINF_INPUTS; ++k) {
            double *m = digest_alloc(p.in_n[k]);
            for (e = 0; e < p.in_n[k]; ++e)
                m[matlab_element(sdpminf_input_set(k), sdpminf_input_is_matrix(k), e, &p)] =
                    p.in[k][e];
            fwrite(m, sizeof m[0], (size_t)p.in_n[k], f);
            free(m);
        }
        digest_problem_free(&p);
    }
    if (fclose(f) != 0) {
        perror(path);
        return 1;
    }
    return 0;
}

static int digest_outputs(const char *path, const char *expect)
{
    FILE *f = open_cases_file(path, "rb");
    uint64_t h = DIGEST_START;
    char buf[17];
    int c, k, from_library = 0;
    long e;
    if (!f)
        return 1;
    for (c = 0; c < digest_problem_count(); ++c) {
        struct digest_problem p;
        digest_problem_make(c, &p);
        if (refused(&p)) {
            digest_problem_run(&p, sdpminf_unsteady_subsonic);
            ++from_library;
        }
        for (k = 0; k < SDPMINF_OUTPUTS && !refused(&p); ++k) {
            const long n = p.out_n[k];
            double *m = digest_alloc(n);
            if (fread(m, sizeof m[0], (size_t)n, f) != (size_t)n) {
                fprintf(stderr, "mex_cases: %s ends in case %d\n", path, c);
                return 1;
            }
            for (e = 0; e < n; ++e)
                p.out[k][e] = m[matlab_element(sdpminf_output_set(k), 1, e, &p)];
            free(m);
        }
        h = digest_problem_outputs(h, &p);
        digest_problem_free(&p);
    }
    if (fgetc(f) != EOF) {
        fprintf(stderr, "mex_cases: %s is longer than the cases' outputs\n", path);
        return 1;
    }
    fclose(f);
    digest_format(h, buf);
    printf("digest: %s (%d of %d cases through the MEX host, the others refused)\n", buf,
           digest_problem_count() - from_library, digest_problem_count());
    return expect ? digest_differs("the MEX host", buf, expect) : 0;
}

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "inputs") == 0)
        return write_inputs(argv[2]);
    if (argc == 3 && strcmp(argv[1], "digest") == 0)
        return digest_outputs(argv[2], NULL);
    if (argc == 5 && strcmp(argv[1], "digest") == 0 && strcmp(argv[2], "--expect") == 0)
        return digest_outputs(argv[4], argv[3]);
    fprintf(stderr, "usage: mex_cases inputs FILE | mex_cases digest [--expect HEX] FILE\n");
    return 2;
}
