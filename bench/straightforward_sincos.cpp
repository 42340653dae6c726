// The straightforward loop over glibc's sincos.
#include <math.h>

#include "straightforward.h"

void straightforward_sincos(const plain_call &p)
{
    straightforward_loop(p, [](double x, double &c, double &s) { ::sincos(x, &s, &c); });
}
