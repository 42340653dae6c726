// CPU dispatch: which compiled target runs a call.
//
// Each target is the same kernel source compiled with that target's flags
// (kernel_target.cpp). The targets of this build are one table
// (dispatch.cpp), best first; the first one the CPU and the operating system
// support is chosen once per process, on first use. On x86-64 that is
// CPUID for the instruction sets and XGETBV for the register state the OS
// saves. The choice is a plain int read and written atomically; threads that
// race to make it compute the same value.
#ifndef SDPMINF_DISPATCH_H
#define SDPMINF_DISPATCH_H

#include <span>
#include <string_view>

#include "call_args.h"

namespace sdpminf {

struct target_info {
    const char *name;
    // Pairs per vector: the kernel's own count, exported by its compilation.
    const int &lanes;
    // The target's entry point. Only for a target that is supported.
    void (*run)(const call_args &a) noexcept;
    // Whether this CPU has the target's instructions and the OS saves its
    // registers.
    bool (*supported)() noexcept;
};

// The targets of this build, best first. The last one runs anywhere.
std::span<const target_info> targets() noexcept;

// The first supported target of targets(), chosen on first use.
const target_info &active_target() noexcept;

// The target of this build with that name, or nullptr.
inline const target_info *find_target(std::string_view name) noexcept
{
    for (const target_info &t : targets())
        if (name == t.name)
            return &t;
    return nullptr;
}

} // namespace sdpminf

#endif
