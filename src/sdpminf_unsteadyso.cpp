// sdpminf_unsteady_subsonic: the library's one routine.
//
// Gathers the arguments by slot (routine_slots.h) into call_args
// (call_args.h), reading the flow pair once, then runs the traversal
// (kernel.h) on the best target this CPU supports (dispatch.h), in the
// library's own floating-point environment (fp_env.h). Each output element
// depends only on its own pair and is written exactly once; no input is
// written and no output is read.

#include "sdpminf_unsteadyso.h"

#include "dispatch.h"
#include "fp_env.h"
#include "routine_slots.h"

// The parameters are the slot table's (routine_slots.h); the compiler holds
// them to the public header's declaration, since two declarations of one
// extern "C" function must agree.
extern "C" SDPMINF_API void sdpminf_unsteady_subsonic(SDPMINF_PARAMETERS)
{
    using namespace sdpminf;

    // The flow pair is read once, before any loop, whatever the counts.
    sdpminf_slots slots;
    SDPMINF_STORE_PARAMETERS(slots);
    const call_args a = routine_args(slots);
    // The computation is the out-of-line call below, so none of it can move
    // outside the scope of the environment.
    const fp_env_scope env;
    active_target().run(a);
}
