/*
 * The shared digest cases (digest_cases.h) for the Fortran host: it asks for
 * each case's counts and inputs, calls the routine itself through the
 * Fortran module, and hands the outputs back to be digested here in the
 * same order as every other host.
 */
#include <stdio.h>
#include <string.h>

#include "digest_cases.h"

static struct digest_problem current;
static int made;
static uint64_t digest = DIGEST_START;

int fortran_case_count(void) { return digest_problem_count(); }

/* Makes case c; gives its counts (mc, nc, mp, np, md, nd), its flow pair and
 * its numbers of receiving points and of panels of each set. */
void fortran_case_make(int c, int counts[6], double flow[2], long sizes[3])
{
    if (made)
        digest_problem_free(&current);
    digest_problem_make(c, &current);
    made = 1;
    counts[0] = current.mc, counts[1] = current.nc, counts[2] = current.mp;
    counts[3] = current.np, counts[4] = current.md, counts[5] = current.nd;
    flow[0] = current.flow[0], flow[1] = current.flow[1];
    sizes[0] = current.nq, sizes[1] = current.na, sizes[2] = current.nb;
}

/* Input array k of the case (xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd,
 * src_steady, dbl_steady, dd_steady) into dst. */
void fortran_case_input(int k, double *dst)
{
    if (current.in_n[k] > 0)
        memcpy(dst, current.in[k], (size_t)current.in_n[k] * sizeof(double));
}

/* Adds output k of the case (src_re, ..., dd_im), as the Fortran host got it. */
void fortran_case_output(int k, const double *v)
{
    digest = digest_add(digest, v, current.out_n[k]);
}

/* Prints the digest of every output so far; 0 when it is `expect`. */
int fortran_cases_finish(const char *expect)
{
    char buf[17];
    if (made)
        digest_problem_free(&current);
    made = 0;
    digest_format(digest, buf);
    printf("digest: %s\n", buf);
    return digest_differs("the Fortran host", buf, expect);
}
