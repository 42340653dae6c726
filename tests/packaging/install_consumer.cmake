# Installs the build into a temporary prefix, moves the prefix elsewhere (the
# package is relocatable), then builds and runs a consumer against it, once
# with find_package and once with pkg-config.
#   cmake -DBUILD=... -DSRC=... -DWORK=... -DCC=... -DPKG_CONFIG=... -P install_consumer.cmake
include(${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake)

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
install_moved("${BUILD}")
set(prefix "${WORK}/prefix")
foreach(f include/sdpminf_unsteadyso.h include/sdpminf_unsteadyso.f90 lib/sdpminf_unsteadyso.so
          lib/cmake/sdpminf_unsteadyso/sdpminf_unsteadyso-config.cmake
          lib/cmake/sdpminf_unsteadyso/sdpminf_unsteadyso-config-version.cmake
          lib/pkgconfig/sdpminf_unsteadyso.pc)
  if(NOT EXISTS "${prefix}/${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# The installed header stands alone: the pointer type, the version macros of
# this version, no include and no reference to a file that is not installed.
file(READ "${prefix}/include/sdpminf_unsteadyso.h" header)
string(REPLACE "." ";" v "${VERSION}")
list(GET v 0 major)
list(GET v 1 minor)
list(GET v 2 patch)
foreach(want "typedef void [(][*]sdpminf_unsteady_subsonic_fn[)]"
             "#define SDPMINF_UNSTEADYSO_VERSION_MAJOR ${major}\n"
             "#define SDPMINF_UNSTEADYSO_VERSION_MINOR ${minor}\n"
             "#define SDPMINF_UNSTEADYSO_VERSION_PATCH ${patch}\n")
  if(NOT header MATCHES "${want}")
    message(FATAL_ERROR "the installed header lacks '${want}'")
  endif()
endforeach()
if(header MATCHES "#include|README|@|[.]h[.]in")
  message(FATAL_ERROR "the installed header includes or refers to another file: ${CMAKE_MATCH_0}")
endif()

# find_package: this minor version is found; the one before it is not, since
# another minor version means other output bits.
run(${CMAKE_COMMAND} -S "${CMAKE_CURRENT_LIST_DIR}/consumer" -B "${WORK}/cmake-consumer"
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release -DSDPMINF_WANT_VERSION=${major}.${minor})
if(minor GREATER 0)
  math(EXPR other "${minor} - 1")
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${CMAKE_CURRENT_LIST_DIR}/consumer"
                          -B "${WORK}/cmake-consumer-other" -DCMAKE_PREFIX_PATH=${prefix}
                          -DSDPMINF_WANT_VERSION=${major}.${other}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(rc EQUAL 0)
    message(FATAL_ERROR "find_package accepted version ${major}.${other} from package ${VERSION}")
  endif()
endif()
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
if(out MATCHES "//")
  message(FATAL_ERROR "pkg-config gives paths with a double slash: ${out}")
endif()
separate_arguments(flags UNIX_COMMAND "${out}")
run(${CC} "${CMAKE_CURRENT_LIST_DIR}/consumer/consumer.c" ${flags} -lm "-Wl,-rpath,${prefix}/lib"
    -o "${WORK}/pkg-consumer")
run("${WORK}/pkg-consumer")
message(STATUS "pkg-config: ${out}")
