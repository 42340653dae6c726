function varargout = sdpminf_unsteady_subsonic(varargin)
%SDPMINF_UNSTEADY_SUBSONIC Unsteady subsonic influence coefficients.
%   [SRC, DBL, DD] = SDPMINF_UNSTEADY_SUBSONIC(XC, YC, ZC, XP, YP, ZP, NXP,
%   XD, YD, ZD, SRC_STEADY, DBL_STEADY, DD_STEADY, K, M) multiplies each
%   steady coefficient of a receiving-point/panel pair by the compressible
%   phase factor exp(i*phi), phi = -K*(R - M*dx), adds the doublet terms the
%   phase brings, and returns the complex unsteady matrices.
%
%   XC, YC, ZC      receiving points, matrices of one size [mc, nc]
%   XP, YP, ZP, NXP source-and-doublet panels, one size [mp, np]; NXP is the
%                   x-component of each panel's unit normal
%   XD, YD, ZD      doublet-only panels, one size [md, nd]
%   SRC_STEADY,     [Nc, Na] or [mc, nc, mp, np], Nc = mc*nc, Na = mp*np
%   DBL_STEADY
%   DD_STEADY       [Nc, Nb] or [mc, nc, md, nd], Nb = md*nd
%   K, M            real scalars: the phase per unit length and the Mach
%                   number
%
%   Receiving point q = (i-1) + (j-1)*mc is XC(i, j); panel s likewise. Pair
%   (q, s) is SRC_STEADY(q+1, s+1) of the 2-D form and SRC_STEADY(i, j, k, l)
%   of the 4-D one. SRC, DBL and DD are complex, of the sizes of SRC_STEADY,
%   DBL_STEADY and DD_STEADY, and hold exactly the library's bits. An empty
%   panel set is [] for its grids and steady matrices. Errors carry the
%   identifiers sdpminf:nargin, sdpminf:nargout, sdpminf:badClass,
%   sdpminf:notReal, sdpminf:badSize and sdpminf:tooLarge.
%
%   This file is the help text; the function is the MEX file of the same
%   name, built from sdpminf_unsteady_subsonic.c (docs/packaging.md), which
%   MATLAB and Octave call instead of this file when it is in this folder.
error('sdpminf:notBuilt', ['sdpminf_unsteady_subsonic: the MEX file is not built or not ' ...
      'beside this file; build sdpminf_unsteady_subsonic.c with mkoctfile --mex or mex ' ...
      '(docs/packaging.md)']);
