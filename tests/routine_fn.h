/* The routine's type, for test hosts that look it up at run time. */
#ifndef SDPMINF_TESTS_ROUTINE_FN_H
#define SDPMINF_TESTS_ROUTINE_FN_H

typedef void (*routine_fn)(const double *, const double *, const double *, const double *,
                           const double *, const double *, const double *, const double *,
                           const double *, const double *, const double *, const double *,
                           const double *, const double *, int, int, int, int, int, int,
                           double *, double *, double *, double *, double *, double *);

#endif
