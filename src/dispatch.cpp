// The per-target entry points and the choice between them.
#include "dispatch.h"

#if SDPMINF_X86
#include <cpuid.h>
#endif

namespace sdpminf {

// The entry points, one per compilation of kernel_target.cpp.
namespace scalar {
void run(const call_args &a) noexcept;
}
#if SDPMINF_X86
namespace sse2 {
void run(const call_args &a) noexcept;
}
namespace avx2 {
void run(const call_args &a) noexcept;
}
namespace avx512 {
void run(const call_args &a) noexcept;
}
#endif
#if SDPMINF_ARM64
namespace neon {
void run(const call_args &a) noexcept;
}
#endif

namespace {

// The targets of this architecture, best first; the last one runs anywhere.
#if SDPMINF_X86
constexpr target_id priority[] = {target_avx512, target_avx2, target_sse2, target_scalar};
#elif SDPMINF_ARM64
constexpr target_id priority[] = {target_neon, target_scalar};
#else
constexpr target_id priority[] = {target_scalar};
#endif

#if SDPMINF_X86
// The register state the OS saves on context switches (XCR0).
std::uint64_t os_saved_state() noexcept
{
    std::uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (std::uint64_t{hi} << 32) | lo;
}

// Whether the CPU has the instructions of t and the OS saves its registers.
bool cpu_runs(target_id t) noexcept
{
    if (t == target_scalar || t == target_sse2) // the x86-64 baseline
        return true;
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return false;
    const bool osxsave = (c >> 27) & 1, avx = (c >> 28) & 1;
    if (!osxsave || !avx)
        return false;
    const std::uint64_t xcr0 = os_saved_state();
    if ((xcr0 & 0x6) != 0x6) // SSE and AVX state
        return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return false;
    const bool avx2 = (b >> 5) & 1, avx512f = (b >> 16) & 1;
    if (t == target_avx2)
        return avx2;
    return t == target_avx512 && avx2 && avx512f &&
           (xcr0 & 0xe6) == 0xe6; // plus opmask and all of ZMM
}
#else
// NEON is part of the ARM64 base architecture, which the whole library is
// compiled for: every target of the list runs.
bool cpu_runs(target_id) noexcept { return true; }
#endif

bool in_build(target_id t) noexcept
{
    for (target_id p : priority)
        if (p == t)
            return true;
    return false;
}

int chosen = -1; // the active target once chosen; constant-initialised

} // namespace

const char *target_name(target_id t) noexcept
{
    switch (t) {
    case target_scalar: return "scalar";
    case target_sse2: return "sse2";
    case target_avx2: return "avx2";
    case target_avx512: return "avx512";
    case target_neon: return "neon";
    }
    return "unknown";
}

target_id active_target() noexcept
{
    int t = __atomic_load_n(&chosen, __ATOMIC_ACQUIRE);
    if (t < 0) {
        t = target_scalar;
        for (target_id p : priority)
            if (cpu_runs(p)) {
                t = p;
                break;
            }
        __atomic_store_n(&chosen, t, __ATOMIC_RELEASE);
    }
    return static_cast<target_id>(t);
}

bool target_supported(target_id t) noexcept { return in_build(t) && cpu_runs(t); }

void run_target(target_id t, const call_args &a) noexcept
{
    switch (t) {
#if SDPMINF_X86
    case target_sse2: sse2::run(a); return;
    case target_avx2: avx2::run(a); return;
    case target_avx512: avx512::run(a); return;
#endif
#if SDPMINF_ARM64
    case target_neon: neon::run(a); return;
#endif
    default: scalar::run(a); return;
    }
}

} // namespace sdpminf
