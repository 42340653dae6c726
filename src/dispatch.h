// CPU dispatch: which compiled target runs a call.
//
// Each target is the same kernel source compiled with that target's flags
// (kernel_target.cpp). The best one the CPU and the operating system support
// is chosen once per process, on first use, from a priority list: on x86-64
// CPUID for the instruction sets and XGETBV for the register state the OS
// saves. The choice is a plain int read and written atomically; threads that
// race to make it compute the same value.
#ifndef SDPMINF_DISPATCH_H
#define SDPMINF_DISPATCH_H

#include "kernel.h"

namespace sdpminf {

enum target_id : int {
    target_scalar = 0, // one pair at a time; every architecture
    target_sse2 = 1,   // x86-64 baseline, 2 lanes
    target_avx2 = 2,   // x86-64, 4 lanes
    target_avx512 = 3, // x86-64, 8 lanes (AVX-512F)
    target_neon = 4,   // ARM64 baseline, 2 lanes
};

inline constexpr int target_count = 5;

const char *target_name(target_id t) noexcept;

// Whether this build has target t and this CPU and OS can run it.
bool target_supported(target_id t) noexcept;

// The best supported target, chosen on first use.
target_id active_target() noexcept;

// Runs a call on target t, which must be supported.
void run_target(target_id t, const call_args &a) noexcept;

} // namespace sdpminf

#endif
