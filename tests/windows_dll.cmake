# Cross-builds the library for 64-bit Windows with mingw-w64, checks the DLL's
# export table (exactly the routine, undecorated) and imports (no libstdc++,
# libgcc or winpthread), and runs the Windows digest host under wine: its
# digest must be the committed reference digest, in every floating-point
# environment of the host.
#   cmake -DSRC=... -DWORK=... -DOBJDUMP=... -DWINE=... -DREFERENCE=... -P windows_dll.cmake
include(${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake)

file(MAKE_DIRECTORY "${WORK}")
run(${CMAKE_COMMAND} -S "${SRC}" -B "${WORK}" -G Ninja
    -DCMAKE_TOOLCHAIN_FILE=${SRC}/cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build "${WORK}")
set(dll "${WORK}/sdpminf_unsteadyso.dll")

run(${OBJDUMP} -p "${dll}")
set(dump "${out}")
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([ \t]+\\[ *[0-9]+\\] [^\n]*\n)*" table "${dump}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" entries "${table}")
set(exports "")
foreach(e IN LISTS entries)
  string(REGEX REPLACE "\\[ *[0-9]+\\] " "" name "${e}")
  list(APPEND exports "${name}")
endforeach()
if(NOT exports STREQUAL "sdpminf_unsteady_subsonic")
  message(FATAL_ERROR "the DLL exports '${exports}', want exactly sdpminf_unsteady_subsonic")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
foreach(i IN LISTS imports)
  string(REPLACE "DLL Name: " "" name "${i}")
  string(TOLOWER "${name}" lower)
  if(NOT lower MATCHES "^(kernel32|msvcrt)\\.dll$")
    message(FATAL_ERROR "the DLL needs ${name}; only KERNEL32.dll and msvcrt.dll are allowed")
  endif()
endforeach()
message(STATUS "exports: ${exports}; imports: ${imports}")

set(ENV{WINEPREFIX} "${WORK}/wineprefix")
set(ENV{WINEDEBUG} "-all")
run(${WINE} "${WORK}/digest_host.exe" --fp-env --expect ${REFERENCE} sdpminf_unsteadyso.dll)
message(STATUS "Windows:\n${out}")
