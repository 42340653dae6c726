# Cross-builds for ARM64 with Debian's cross compilers every part a native
# build makes (the library, the demo, the benchmark and the unit tests, with
# GoogleTest built from its sources) and runs, under qemu-aarch64: the unit
# tests (CTest runs them under the toolchain's emulator), the digest host and
# every compiled target (scalar, NEON) in the determinism program, each of
# which must give the committed reference digest with the dispatch choosing
# NEON, the demo, and a short benchmark.
#   cmake -DSRC=... -DWORK=... -DQEMU=... -DSYSROOT=... -DOBJDUMP=... -DGTEST=...
#         -DREFERENCE=... -DWERROR=ON|OFF -P aarch64.cmake
include(${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake)

file(MAKE_DIRECTORY "${WORK}")
run(${CMAKE_COMMAND} -S "${SRC}" -B "${WORK}" -G Ninja
    -DCMAKE_TOOLCHAIN_FILE=${SRC}/cmake/aarch64-linux-gnu.cmake -DCMAKE_BUILD_TYPE=Release
    -DSDPMINF_AARCH64_SYSROOT=${SYSROOT} -DSDPMINF_WERROR=${WERROR}
    -DSDPMINF_BUILD_EXAMPLES=ON -DSDPMINF_BUILD_BENCHMARKS=ON
    -DSDPMINF_GTEST_SOURCE_DIR=${GTEST} -DSDPMINF_REQUIRE_TEST_TOOLS=ON)
run(${CMAKE_COMMAND} --build "${WORK}")
set(qemu ${QEMU} -L ${SYSROOT})

# GCC contracts a*b + c into a fused multiply-add by default on ARM64. The
# library is built without: not one fused instruction in it.
run(${OBJDUMP} -d --no-show-raw-insn "${WORK}/sdpminf_unsteadyso.so")
string(REGEX MATCHALL "\t(fmadd|fmsub|fnmadd|fnmsub|fmla|fmls)[ \t][^\n]*" fused "${out}")
if(fused)
  list(LENGTH fused n)
  list(GET fused 0 first)
  message(FATAL_ERROR "the ARM64 library has ${n} fused multiply-add instructions, e.g. ${first}")
endif()

run(${CMAKE_CTEST_COMMAND} --test-dir "${WORK}" -L unit --output-on-failure -j2)
string(REGEX MATCH "[0-9]+% tests passed[^\n]*" summary "${out}")
message(STATUS "ARM64 unit tests: ${summary}")
run(${qemu} "${WORK}/tests/determinism" --expect ${REFERENCE} --target neon)
message(STATUS "ARM64 targets:\n${out}")
if(NOT out MATCHES "ran neon: digest ${REFERENCE}" OR NOT out MATCHES "ran scalar: digest ${REFERENCE}")
  message(FATAL_ERROR "the ARM64 build did not run both its targets")
endif()
run(${qemu} "${WORK}/examples/demo" --chord 4 --span 6 --wake 3 --repeat 1)
message(STATUS "ARM64 demo:\n${out}")
run(${qemu} "${WORK}/bench/bench" --rounds 2 --only tiny)
message(STATUS "ARM64 benchmark (emulated, the times mean nothing):\n${out}")
