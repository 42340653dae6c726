/*
 * Octave's (or MATLAB's) own cost of a call of the MEX host: a MEX file
 * that takes the host's arguments, asks for the data of each as the host
 * does, and returns complex arrays of the sizes the host returns, made the
 * way the host makes them (mxCreateUninitNumericArray, separate real and
 * imaginary parts), computing nothing; its arguments and results are the
 * host's, from the routine's slots (matlab/mex_slots.h):
 *
 *   [<the host's results>, touch] = mex_outputs_only(<the host's arguments>)
 *
 * It writes every element once (zeros, and a 1 as the first imaginary part,
 * so that Octave keeps each array complex without looking further, as for
 * the host's results), so that Octave reads them back from mapped memory as
 * it reads the host's; `touch`, after the results, is the seconds that
 * writing took, which bench/mex_bench.m takes off the call's time. What
 * remains is Octave's: passing the arguments, allocating the arrays and
 * turning them into its own values.
 *
 *   [grids, matrices, results] = mex_outputs_only()
 *
 * gives bench/mex_bench.m the host's arguments: the point grid of each
 * input (0 the receiving points, then the panel sets), whether each is a
 * matrix, and the number of results.
 */
#include <string.h>
#include <time.h>

#include "mex.h"
#include "../matlab/mex_slots.h"

static double seconds_now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

/* The host's arguments, for mex_bench.m. */
static void give_slots(int nlhs, mxArray *plhs[])
{
    int k;
    if (nlhs != 3)
        mexErrMsgIdAndTxt("sdpminf:nargout", "gives the grids, the matrices and the results");
    plhs[0] = mxCreateDoubleMatrix(1, SDPMINF_INPUTS, mxREAL);
    plhs[1] = mxCreateDoubleMatrix(1, SDPMINF_INPUTS, mxREAL);
    for (k = 0; k < SDPMINF_INPUTS; ++k) {
        mxGetPr(plhs[0])[k] = mex_input_set(k);
        mxGetPr(plhs[1])[k] = sdpminf_input_is_matrix(k);
    }
    plhs[2] = mxCreateDoubleScalar(N_RESULTS);
}

void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    size_t n_flows;
    double touch = 0;
    int i, k;
    if (nrhs == 0) {
        give_slots(nlhs, plhs);
        return;
    }
    if (nrhs < N_ARGS || nlhs > N_RESULTS + 1)
        mexErrMsgIdAndTxt("sdpminf:nargin", "takes the MEX host's arguments");
    for (i = 0; i < N_ARGS; ++i)
        if (mxGetNumberOfElements(prhs[i]))
            (void)mxGetPr(prhs[i]);
    n_flows = mxGetNumberOfElements(prhs[K_ARG]);
    if (n_flows == 1)
        n_flows = mxGetNumberOfElements(prhs[M_ARG]);
    for (k = 0; k < (nlhs < 1 ? 1 : nlhs > N_RESULTS ? N_RESULTS : nlhs); ++k) {
        const mxArray *like = prhs[mex_result_form(k)];
        mwSize d[5], nd = mxGetNumberOfDimensions(like);
        size_t n;
        double t0;
        memcpy(d, mxGetDimensions(like), (size_t)nd * sizeof d[0]);
        if (n_flows != 1)
            d[nd++] = (mwSize)n_flows;
        plhs[k] = mxCreateUninitNumericArray(nd, d, mxDOUBLE_CLASS, mxCOMPLEX);
        n = mxGetNumberOfElements(plhs[k]);
        t0 = seconds_now();
        if (n) {
            memset(mxGetPr(plhs[k]), 0, n * sizeof(double));
            memset(mxGetPi(plhs[k]), 0, n * sizeof(double));
            mxGetPi(plhs[k])[0] = 1.0;
        }
        touch += seconds_now() - t0;
    }
    if (nlhs == N_RESULTS + 1)
        plhs[N_RESULTS] = mxCreateDoubleScalar(touch);
}
