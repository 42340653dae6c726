// The straightforward loop over glibc's cos and sin, called separately: this
// file is compiled with -fno-builtin-cos -fno-builtin-sin, or GCC would merge
// the two calls into one sincos.
#include "straightforward.h"

void straightforward_cos_sin(const sdpminf::call_args &a)
{
    straightforward_loop(a, [](double x, double &c, double &s) {
        c = std::cos(x);
        s = std::sin(x);
    });
}
