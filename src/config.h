// The few macros every source of the library uses.
//
//   SDPMINF_X86, SDPMINF_ARM64  1 when compiling for x86-64 or ARM64, else 0:
//     the architecture decides which primitives exist (simd.h); CMake's list
//     of targets, which of them are compiled.
//   SDPMINF_TARGET_NS  the namespace of the target being compiled. The build
//     defines it, as the target's name in CMake's list, for each compilation
//     of kernel_target.cpp; everything else is compiled once, with the
//     baseline flags, in the namespace `generic`.
//   SDPMINF_INLINE  inlined always: the kernel relies on the whole traversal
//     being compiled into each target's entry point.
#ifndef SDPMINF_CONFIG_H
#define SDPMINF_CONFIG_H

#if defined(__x86_64__) || defined(_M_X64)
#define SDPMINF_X86 1
#else
#define SDPMINF_X86 0
#endif

#if defined(__aarch64__)
#define SDPMINF_ARM64 1
#else
#define SDPMINF_ARM64 0
#endif

#ifndef SDPMINF_TARGET_NS
#define SDPMINF_TARGET_NS generic
#endif

#define SDPMINF_INLINE inline __attribute__((always_inline))

#endif
