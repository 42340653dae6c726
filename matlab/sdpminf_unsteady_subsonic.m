function varargout = sdpminf_unsteady_subsonic(varargin)
%SDPMINF_UNSTEADY_SUBSONIC Unsteady subsonic influence coefficients.
%   Points and panels are numbered in MATLAB's order, column-major: receiving
%   point q = (i-1) + (j-1)*mc is XC(i, j), that is XC(q+1), and pair (q, s)
%   is SRC_STEADY(q+1, s+1). The library's C, Fortran and Python callers
%   number the same grids row-major (q = (i-1)*nc + (j-1)), so arrays copied
%   from them as flat lists must be reordered first (example below): passed
%   as they lie, they give other results with no error.
%
%   [SRC, DBL, DD] = SDPMINF_UNSTEADY_SUBSONIC(XC, YC, ZC, XP, YP, ZP, NXP,
%   XD, YD, ZD, SRC_STEADY, DBL_STEADY, DD_STEADY, K, M) multiplies each
%   steady coefficient of a receiving-point/panel pair by the compressible
%   phase factor exp(i*phi), phi = -K*(R - M*dx), adds the doublet terms the
%   phase brings, and returns the complex unsteady matrices.
%
%   Each of these is a full (not sparse) real double array:
%
%   XC, YC, ZC      receiving points, matrices of one size [mc, nc]
%   XP, YP, ZP, NXP source-and-doublet panels, one size [mp, np]; NXP is the
%                   x-component of each panel's unit normal
%   XD, YD, ZD      doublet-only panels, one size [md, nd]
%   SRC_STEADY,     [Nc, Na] or [mc, nc, mp, np], Nc = mc*nc, Na = mp*np
%   DBL_STEADY
%   DD_STEADY       [Nc, Nb] or [mc, nc, md, nd], Nb = md*nd
%   K, M            the phase per unit length and the Mach number: real
%                   scalars, or vectors of F flows (K(f), M(f)), a scalar
%                   going with every element of the other. Each M must be
%                   subsonic, |M| < 1, and every K and M finite.
%
%   Pair (q, s) is SRC_STEADY(q+1, s+1) of the 2-D form and
%   SRC_STEADY(i, j, k, l) of the 4-D one, with panel s = (k-1) + (l-1)*mp;
%   both put pair (q, s) at linear index q + s*Nc + 1, and each steady
%   matrix may take either form. MATLAB drops trailing dimensions of one, so
%   the 4-D form with np = 1 is [mc, nc, mp]: either is accepted. An empty
%   panel set is [] for its grids and steady matrices.
%
%   SRC, DBL and DD are complex double arrays of the sizes of SRC_STEADY,
%   DBL_STEADY and DD_STEADY: REAL(SRC) and IMAG(SRC) are the library's
%   src_re and src_im, bit for bit (NaN, +-Inf and -0 included), and so on;
%   they stay complex when every imaginary part is zero. With F flows other
%   than one they have a flow dimension after the steady matrix's own:
%   [Nc, Na, F] for the 2-D form (any matrix of two dimensions, [] included),
%   [mc, nc, mp, np, F] for the 4-D one; flow f is SRC(:, :, f) or
%   SRC(:, :, :, :, f). Fewer outputs compute less: DD's panels are computed
%   only when DD is asked for.
%
%   [...] = SDPMINF_UNSTEADY_SUBSONIC(..., K, M, 'threads', N) computes on N
%   threads of this MEX file, N a whole number of 1 or more (the option's
%   name in any case); by default, maxNumCompThreads (in Octave, nproc unless
%   maxNumCompThreads was given a number). A small problem takes fewer.
%   Every thread count gives the same bits.
%
%   Every argument is checked before anything is computed. Errors name the
%   argument and carry the identifiers sdpminf:nargin (a wrong number of
%   arguments), sdpminf:nargout (more outputs than SRC, DBL and DD),
%   sdpminf:badClass, sdpminf:notReal, sdpminf:badSize, sdpminf:badOption,
%   sdpminf:notFinite and sdpminf:notSubsonic (both naming the flow and its
%   index), sdpminf:tooLarge (results beyond this machine's memory), and
%   sdpminf:notBuilt (this file without its MEX file).
%
%   Example: a 2 x 3 grid of receiving points and a steady matrix written
%   row-major by a C or Python code, as flat vectors: xc_rm(1 + i0*nc + j0)
%   the point (i0, j0), s_rm(1 + ((i0*nc + j0)*mp + k0)*np + l0) its pair
%   with panel (k0, l0), counted from 0 (i = i0+1 and so on):
%
%     mc = 2; nc = 3; mp = 1; np = 2;
%     xc = reshape(xc_rm, nc, mc).';                       % xc(i, j)
%     S = permute(reshape(s_rm, [np mp nc mc]), [4 3 2 1]); % S(i, j, k, l)
%
%   and likewise every grid (reshape(v, n, m).') and matrix (permute as S).
%   Then S(i, j, k, l) is the library's pair of point (i, j) and panel (k, l),
%   whatever numbering each side uses, and so is the result's element.
%
%   This file is the help text; the function is the MEX file of the same
%   name, built from sdpminf_unsteady_subsonic.c (docs/packaging.md), which
%   MATLAB and Octave call instead of this file when it is in this folder.
error('sdpminf:notBuilt', ['sdpminf_unsteady_subsonic: the MEX file is not built or not ' ...
      'beside this file; build sdpminf_unsteady_subsonic.c with mkoctfile --mex or mex, ' ...
      'or run sdpminf_build_mex where the library is installed (docs/packaging.md)']);
