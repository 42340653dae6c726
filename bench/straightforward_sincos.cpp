// The straightforward loop over glibc's sincos.
#include <math.h>

#include "straightforward.h"

void straightforward_sincos(const sdpminf::call_args &a)
{
    straightforward_loop(a, [](double x, double &c, double &s) { ::sincos(x, &s, &c); });
}
