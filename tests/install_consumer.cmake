# Installs the build into a temporary prefix, moves the prefix elsewhere (the
# package is relocatable), then builds and runs a consumer against it, once
# with find_package and once with pkg-config.
#   cmake -DBUILD=... -DSRC=... -DWORK=... -DCC=... -DPKG_CONFIG=... -P install_consumer.cmake
include(${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake)

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
run(${CMAKE_COMMAND} --install "${BUILD}" --prefix "${WORK}/staged")
file(RENAME "${WORK}/staged" "${WORK}/prefix")
set(prefix "${WORK}/prefix")
foreach(f include/sdpminf_unsteadyso.h lib/sdpminf_unsteadyso.so
          lib/cmake/sdpminf_unsteadyso/sdpminf_unsteadyso-config.cmake
          lib/cmake/sdpminf_unsteadyso/sdpminf_unsteadyso-config-version.cmake
          lib/pkgconfig/sdpminf_unsteadyso.pc)
  if(NOT EXISTS "${prefix}/${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# find_package
run(${CMAKE_COMMAND} -S "${SRC}/tests/consumer" -B "${WORK}/cmake-consumer"
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build "${WORK}/cmake-consumer")
run("${WORK}/cmake-consumer/consumer")
message(STATUS "find_package: ${out}")

# pkg-config
set(ENV{PKG_CONFIG_PATH} "${prefix}/lib/pkgconfig")
run(${PKG_CONFIG} --modversion sdpminf_unsteadyso)
string(STRIP "${out}" version)
if(NOT version STREQUAL "${VERSION}")
  message(FATAL_ERROR "pkg-config reports version ${version}, want ${VERSION}")
endif()
run(${PKG_CONFIG} --cflags --libs sdpminf_unsteadyso)
separate_arguments(flags UNIX_COMMAND "${out}")
run(${CC} "${SRC}/tests/consumer/consumer.c" ${flags} -lm "-Wl,-rpath,${prefix}/lib"
    -o "${WORK}/pkg-consumer")
run("${WORK}/pkg-consumer")
message(STATUS "pkg-config: ${out}")
