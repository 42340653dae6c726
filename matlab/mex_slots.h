/*
 * The MEX host's arguments and results, read from the routine's slots
 * (routine_slots.h), for the host and for the benchmark's stand-in
 * (bench/mex_outputs_only.c), so that neither lists them:
 *
 * - the arguments are the input slots in their order, then K and M, the
 *   flow pair as two arguments;
 * - the results are one complex array per pair of output slots (the real
 *   part's slot, then the imaginary part's), in slot order, each named as
 *   its real part's slot without "_re" (src of src_re and src_im);
 * - a result takes the form (2-D or 4-D) of the steady matrix named as it
 *   with "_steady" (src of src_steady), or, where there is none, of the
 *   first matrix input of its panel set.
 *
 * Installed beside the host's source, with routine_slots.h where this
 * file's include finds it, so that a MATLAB user's build of the installed
 * source needs nothing but the library's include directory.
 */
#ifndef SDPMINF_MEX_SLOTS_H
#define SDPMINF_MEX_SLOTS_H

#include <stdio.h>
#include <string.h>

#include "../src/routine_slots.h"

enum {
    K_ARG = SDPMINF_INPUTS, /* the flow pair's K, then M */
    M_ARG,
    N_ARGS,
    N_RESULTS = SDPMINF_OUTPUTS / 2
};
typedef char mex_outputs_are_pairs[SDPMINF_OUTPUTS % 2 == 0 ? 1 : -1];

/* A result's name fits; so do the argument and result lists of messages. */
#define MEX_NAME_LEN 64
#define MEX_LIST_LEN 512

/* The name of argument k (name unused), and of result r, written to name
 * (MEX_NAME_LEN chars): "src" for src_re and src_im. */
static inline const char *mex_arg_name(int k, char *name)
{
    (void)name;
    return k < SDPMINF_INPUTS ? sdpminf_input_name(k) : k == K_ARG ? "K" : "M";
}
static inline const char *mex_result_name(int r, char *name)
{
    const char *re = sdpminf_output_name(2 * r);
    const size_t n = strlen(re);
    snprintf(name, MEX_NAME_LEN, "%.*s", (int)(n >= 3 ? n - 3 : 0), re);
    return name;
}

/* The point grid of input slot k and of output slot k, as an int, and the
 * panel set of result r. */
static inline int mex_input_set(int k) { return (int)sdpminf_input_set(k); }
static inline int mex_output_set(int k) { return (int)sdpminf_output_set(k); }
static inline int mex_result_set(int r) { return mex_output_set(2 * r); }

/* The input slot whose form result r takes (see above). */
static inline int mex_result_form(int r)
{
    char want[MEX_NAME_LEN + 8];
    int k, first = -1;
    mex_result_name(r, want);
    strcat(want, "_steady");
    for (k = 0; k < SDPMINF_INPUTS; ++k)
        if (sdpminf_input_is_matrix(k) && mex_input_set(k) == mex_result_set(r)) {
            if (strcmp(sdpminf_input_name(k), want) == 0)
                return k;
            if (first < 0)
                first = k;
        }
    return first;
}

/* The n names, "xc, yc, ..., K, M" of mex_arg_name or "src, dbl, ..." of
 * mex_result_name, for the messages of a wrong number of either. */
static inline const char *mex_name_list(char list[MEX_LIST_LEN], int n,
                                        const char *(*name_of)(int, char *))
{
    char name[MEX_NAME_LEN];
    size_t used = 0;
    int k;
    list[0] = '\0';
    for (k = 0; k < n && used < MEX_LIST_LEN; ++k)
        used += (size_t)snprintf(list + used, MEX_LIST_LEN - used, "%s%s", k ? ", " : "",
                                 name_of(k, name));
    return list;
}

#endif
