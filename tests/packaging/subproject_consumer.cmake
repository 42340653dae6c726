# Configures and builds subproject/ (beside this script), which includes this
# project with add_subdirectory, with GoogleTest made unavailable and no build
# type; then checks that it built the library and its consumer and no test,
# benchmark, example or fuzz target, and runs the consumer.
#   cmake -DSRC=... -DWORK=... -DGENERATOR=... -DCC=... -DCXX=... -P subproject_consumer.cmake
include(${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake)

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
run(${CMAKE_COMMAND} -S "${CMAKE_CURRENT_LIST_DIR}/subproject" -B "${WORK}" -G "${GENERATOR}"
    -DSDPMINF_SOURCE_DIR=${SRC} -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
    -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build "${WORK}" --target help)
set(targets "${out}")
foreach(t unit_tests determinism digest_host c_host link_host concurrency_tests fortran_host
          fuzz_routine bench demo)
  if(targets MATCHES "(^|[\n /])${t}[:\n]")
    message(FATAL_ERROR "the subproject defines the target ${t}")
  endif()
endforeach()
run(${CMAKE_COMMAND} --build "${WORK}")
if(NOT EXISTS "${WORK}/sdpminf_unsteadyso/sdpminf_unsteadyso.so")
  message(FATAL_ERROR "the subproject did not build sdpminf_unsteadyso.so")
endif()
run("${WORK}/consumer")
message(STATUS "subproject: ${out}")
