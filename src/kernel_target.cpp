// The kernel compiled for one target.
//
// The build compiles this file once per target of the architecture, with
// that target's flags (-mavx2, -mavx512f, nothing for scalar, SSE2 and NEON),
// SDPMINF_TARGET_NS naming the target (config.h) and SDPMINF_TARGET_OPS its
// primitives (simd.h). Each compilation defines the target's entry point,
// sdpminf::<target>::run, and its pairs per vector, which the table of
// targets in dispatch.cpp holds.
#include "kernel.h"

#if !defined(SDPMINF_TARGET_OPS)
#error "compile this file with SDPMINF_TARGET_NS and SDPMINF_TARGET_OPS defined"
#endif

namespace sdpminf::inline SDPMINF_TARGET_NS {

// The whole traversal is inlined into the entry, so all of it is compiled for
// this target.
[[gnu::flatten]] void run(const call_args &a) noexcept { traverse<SDPMINF_TARGET_OPS>(a); }

// The pairs one vector of this target holds, for the table of targets.
extern const int pairs_per_vector = lanes<SDPMINF_TARGET_OPS::V>::n;

} // namespace sdpminf::inline SDPMINF_TARGET_NS
