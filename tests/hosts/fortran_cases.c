/*
 * The shared digest cases (digest_cases.h) and worked pairs (worked_pairs.h)
 * for the Fortran host: it asks for each case's counts and inputs, or each
 * pair's inputs, calls the routine itself through the Fortran module, and
 * hands the outputs back to be digested here in the same order as every
 * other host, or checked against the pair.
 */
#include <stdio.h>
#include <string.h>

#include "digest_cases.h"
#include "worked_pairs.h"

static struct digest_problem current;
static int made;
static uint64_t digest = DIGEST_START;

int fortran_case_count(void) { return digest_problem_count(); }

/* Makes case c; gives its counts in slot order, its flow pair and its
 * numbers of points of each grid (the receiving points, then the panels of
 * each set). */
void fortran_case_make(int c, int counts[SDPMINF_COUNTS], double flow[2], long sizes[SDPMINF_SETS])
{
    struct sdpminf_slots s;
    int k;
    if (made)
        digest_problem_free(&current);
    digest_problem_make(c, &current);
    made = 1;
    s = digest_problem_slots(&current);
    for (k = 0; k < SDPMINF_COUNTS; ++k)
        counts[k] = s.count[k];
    for (k = 0; k < SDPMINF_SETS; ++k)
        sizes[k] = (long)sdpminf_points_of(&s, (enum sdpminf_slot_set)k);
    flow[0] = current.flow[0], flow[1] = current.flow[1];
}

/* Input array k of the case, in slot order, into dst. */
void fortran_case_input(int k, double *dst)
{
    if (current.in_n[k] > 0)
        memcpy(dst, current.in[k], (size_t)current.in_n[k] * sizeof(double));
}

/* Adds output k of the case, in slot order, as the Fortran host got it. */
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

static struct worked_pair pairs[WORKED_PAIRS_MAX];

/* Reads the worked pairs of the file at path; their number, or -1. */
int fortran_worked_pairs_read(const char *path)
{
    return worked_pairs_read(path, pairs, WORKED_PAIRS_MAX);
}

/* Pair k's inputs in slot order, then K and M. */
void fortran_worked_pair_input(int k, double in[SDPMINF_INPUTS + 2])
{
    memcpy(in, pairs[k].in, sizeof pairs[k].in);
}

/* The outputs of pair k that are not the pair's, each named. */
int fortran_worked_pair_misses(int k, const double out[SDPMINF_OUTPUTS])
{
    return worked_pair_misses(&pairs[k], out, "fortran_host");
}
