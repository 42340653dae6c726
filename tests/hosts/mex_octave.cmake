# The MEX host under Octave: slot_table writes the routine's slots, from
# which mex_test.m takes the host's arguments and results; mex_cases writes
# the digest cases in MATLAB's order, mex_test.m runs them (and its own
# checks) through the MEX host, and mex_cases digests what came back in the
# library's order, which must be the committed reference digest.
#   -DOCTAVE=octave-cli -DCASES=mex_cases -DSLOTS=slot_table -DMEX_DIR=...
#   -DSCRIPT=mex_test.m -DWORK=... -DREFERENCE=hex
#   -DHELP_DIR=matlab/ (the help file without a MEX file)
include(${CMAKE_CURRENT_LIST_DIR}/../packaging/run_checked.cmake)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
run(${SLOTS})
file(WRITE "${WORK}/slots.txt" "${out}")
run(${CASES} inputs inputs.bin)
run(${OCTAVE} --norc --no-history --quiet ${SCRIPT} ${MEX_DIR} slots.txt inputs.bin outputs.bin
    ${HELP_DIR})
message(STATUS "${out}")
run(${CASES} digest --expect ${REFERENCE} outputs.bin)
message(STATUS "${out}")
