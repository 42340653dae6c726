# Cross-builds the library for ARM64 with Debian's cross compilers and runs,
# under qemu-aarch64, the digest host against it and every compiled target
# (scalar, NEON) in the determinism program: each must give the committed
# reference digest, and the dispatch must choose NEON.
#   cmake -DSRC=... -DWORK=... -DQEMU=... -DOBJDUMP=... -DREFERENCE=... -DWERROR=ON|OFF -P aarch64.cmake
include(${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake)

file(MAKE_DIRECTORY "${WORK}")
run(${CMAKE_COMMAND} -S "${SRC}" -B "${WORK}" -G Ninja
    -DCMAKE_TOOLCHAIN_FILE=${SRC}/cmake/aarch64-linux-gnu.cmake -DCMAKE_BUILD_TYPE=Release -DSDPMINF_WERROR=${WERROR})
run(${CMAKE_COMMAND} --build "${WORK}")
set(qemu ${QEMU} -L /usr/aarch64-linux-gnu)

# GCC contracts a*b + c into a fused multiply-add by default on ARM64. The
# library is built without: not one fused instruction in it.
run(${OBJDUMP} -d --no-show-raw-insn "${WORK}/sdpminf_unsteadyso.so")
string(REGEX MATCHALL "\t(fmadd|fmsub|fnmadd|fnmsub|fmla|fmls)[ \t][^\n]*" fused "${out}")
if(fused)
  list(LENGTH fused n)
  list(GET fused 0 first)
  message(FATAL_ERROR "the ARM64 library has ${n} fused multiply-add instructions, e.g. ${first}")
endif()
run(${qemu} "${WORK}/tests/digest_host" --expect ${REFERENCE} "${WORK}/sdpminf_unsteadyso.so")
message(STATUS "ARM64 digest host:\n${out}")
run(${qemu} "${WORK}/tests/determinism" --expect ${REFERENCE} --target neon)
message(STATUS "ARM64 targets:\n${out}")
if(NOT out MATCHES "ran neon: digest ${REFERENCE}" OR NOT out MATCHES "ran scalar: digest ${REFERENCE}")
  message(FATAL_ERROR "the ARM64 build did not run both its targets")
endif()
