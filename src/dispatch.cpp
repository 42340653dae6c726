// The table of targets and the choice between them.
#include "dispatch.h"

#include <cstdint>

#if SDPMINF_X86
#include <cpuid.h>
#endif

namespace sdpminf {

// Each compilation of kernel_target.cpp exports its entry point and the
// pairs per vector of its kernel. targets.inc is the build's list of targets.
#define SDPMINF_TARGET(name, n, features)                                                          \
    namespace name {                                                                               \
    void run(const call_args &a) noexcept;                                                         \
    extern const int pairs_per_vector;                                                             \
    }
#include "targets.inc"
#undef SDPMINF_TARGET

namespace {

// A target of the architecture's baseline (no CPU features in the build's
// list): every CPU that runs the library runs it.
bool runs_anywhere() noexcept { return true; }
[[maybe_unused]] constexpr auto runs_scalar = runs_anywhere;
[[maybe_unused]] constexpr auto runs_sse2 = runs_anywhere; // x86-64 baseline
[[maybe_unused]] constexpr auto runs_neon = runs_anywhere; // ARM64 base architecture

#if SDPMINF_X86
// The register state the OS saves on context switches (XCR0).
std::uint64_t os_saved_state() noexcept
{
    std::uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (std::uint64_t{hi} << 32) | lo;
}

// Whether the CPU has AVX and FMA (both AVX targets use fused
// multiply-subtract) and the OS saves the SSE and AVX state; if so, also the
// extended features (CPUID leaf 7, EBX) and XCR0.
bool avx_usable(std::uint32_t &leaf7_ebx, std::uint64_t &xcr0) noexcept
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return false;
    const bool fma = (c >> 12) & 1, osxsave = (c >> 27) & 1, avx = (c >> 28) & 1;
    if (!fma || !osxsave || !avx)
        return false;
    xcr0 = os_saved_state();
    if ((xcr0 & 0x6) != 0x6) // SSE and AVX state
        return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return false;
    leaf7_ebx = b;
    return true;
}

bool runs_avx2() noexcept
{
    std::uint32_t b;
    std::uint64_t xcr0;
    return avx_usable(b, xcr0) && ((b >> 5) & 1);
}

bool runs_avx512() noexcept
{
    std::uint32_t b;
    std::uint64_t xcr0;
    return avx_usable(b, xcr0) && ((b >> 5) & 1) && ((b >> 16) & 1) && // AVX2, AVX-512F
           (xcr0 & 0xe6) == 0xe6;                                      // plus opmask and all of ZMM
}
#endif

// The targets of this build, best first; each has the check runs_<name>.
constexpr target_info table[] = {
#define SDPMINF_TARGET(t, n, features)                                                             \
    {.name = #t, .lanes = t::pairs_per_vector, .run = t::run, .supported = runs_##t},
#include "targets.inc"
#undef SDPMINF_TARGET
};
constexpr int table_size = static_cast<int>(sizeof table / sizeof table[0]);
static_assert(table[table_size - 1].supported == runs_anywhere,
              "the last target must run anywhere, so that the choice always ends");

int chosen = -1; // the index of the active target once chosen; constant-initialised

} // namespace

std::span<const target_info> targets() noexcept { return table; }

const target_info &active_target() noexcept
{
    int t = __atomic_load_n(&chosen, __ATOMIC_ACQUIRE);
    if (t < 0) {
        t = 0;
        while (!table[t].supported())
            ++t;
        __atomic_store_n(&chosen, t, __ATOMIC_RELEASE);
    }
    return table[t];
}

} // namespace sdpminf
