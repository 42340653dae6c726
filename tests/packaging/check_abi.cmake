# Inspects the built library file: its name, its dynamic exports and what it
# needs at run time.
#   cmake -DLIB=path/to/sdpminf_unsteadyso.so -DREADELF=readelf -P check_abi.cmake
if(NOT EXISTS "${LIB}")
  message(FATAL_ERROR "no library at '${LIB}'")
endif()
get_filename_component(name "${LIB}" NAME)
if(NOT name STREQUAL "sdpminf_unsteadyso.so")
  message(FATAL_ERROR "library file is named '${name}', not sdpminf_unsteadyso.so")
endif()

# Defined dynamic symbols: every row of the dynamic symbol table whose section
# index is not UND. Binding GLOBAL, WEAK or UNIQUE makes it an export.
execute_process(COMMAND ${READELF} --dyn-syms --wide "${LIB}"
  OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf --dyn-syms failed")
endif()
string(REPLACE "\n" ";" lines "${syms}")
set(exports "")
foreach(line IN LISTS lines)
  if(line MATCHES "^ *[0-9]+: +[0-9a-f]+ +[0-9]+ +([A-Z_]+) +(GLOBAL|WEAK|UNIQUE) +[A-Z]+ +([A-Z0-9]+) +([^ ]+)")
    if(NOT CMAKE_MATCH_3 STREQUAL "UND")
      list(APPEND exports "${CMAKE_MATCH_4}")
    endif()
  endif()
endforeach()
if(NOT exports STREQUAL "sdpminf_unsteady_subsonic")
  message(FATAL_ERROR "exports are '${exports}', want exactly sdpminf_unsteady_subsonic")
endif()

# Every output element is written by the library's own stores: no C library
# call (memcpy and its kin write small blocks with overlapping stores).
set(imports "")
foreach(line IN LISTS lines)
  if(line MATCHES "^ *[0-9]+: +[0-9a-f]+ +[0-9]+ +FUNC +GLOBAL +[A-Z]+ +UND +([^ @]+)")
    list(APPEND imports "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(imports)
  message(FATAL_ERROR "the library calls ${imports}; it should call no library function")
endif()

# Run-time dependencies: only libc.
execute_process(COMMAND ${READELF} -d --wide "${LIB}"
  OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf -d failed")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dyn}")
foreach(n IN LISTS needed)
  string(REGEX REPLACE "Shared library: \\[([^]]+)\\]" "\\1" lib "${n}")
  if(NOT lib MATCHES "^libc\\.so\\.[0-9]+$")
    message(FATAL_ERROR "the library needs '${lib}'; only libc is allowed")
  endif()
endforeach()
if(dyn MATCHES "TEXTREL")
  message(FATAL_ERROR "the library has text relocations")
endif()
message(STATUS "exports: ${exports}; needs: ${needed}")
