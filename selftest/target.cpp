// The target the library's dispatch chooses on this CPU, for the self-test.
//
// The library exports the routine alone, so it cannot be asked which target
// it runs. The self-test is linked with the library code of the same build,
// and this asks that code's table, which makes the same choice from the same
// CPUID and XGETBV checks, in the same order, as the installed library of the
// same version.
#include "dispatch.h"

#include <cstddef>
#include <cstring>

extern "C" const char *sdpminf_selftest_target() noexcept { return sdpminf::active_target().name; }

// "avx512, avx2, sse2, scalar": the targets of this build, best first.
extern "C" void sdpminf_selftest_targets(char *buf, std::size_t size) noexcept
{
    std::size_t used = 0;
    buf[0] = '\0';
    for (const sdpminf::target_info &t : sdpminf::targets()) {
        const char *sep = used ? ", " : "";
        const std::size_t ns = std::strlen(sep), nt = std::strlen(t.name);
        if (used + ns + nt + 1 > size)
            break;
        std::memcpy(buf + used, sep, ns);
        std::memcpy(buf + used + ns, t.name, nt + 1);
        used += ns + nt;
    }
}
