// cos and sin of a pair's phase.
//
// Every cosine and sine the library takes goes through phase_sincos, so the
// formulas never name a math library and the evaluation can be swapped in one
// place. Tests link the same function to evaluate the formulas independently.
#ifndef SDPMINF_PHASE_SINCOS_H
#define SDPMINF_PHASE_SINCOS_H

#include <cmath>

namespace sdpminf {

// Input: any double. Output: the C library's cos(phi) and sin(phi), two
// separate evaluations of the same argument; NaN for NaN and +-Inf.
inline void phase_sincos(double phi, double &cphi, double &sphi) noexcept
{
    cphi = std::cos(phi);
    sphi = std::sin(phi);
}

} // namespace sdpminf

#endif
