# run(<command> <args>...): runs a command in ${WORK}, stops the script with
# its output if it fails, and leaves its standard output in `out`.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                  WORKING_DIRECTORY "${WORK}")
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

# install_moved(<build>): installs the build tree <build> into ${WORK}/staged
# and moves that prefix to ${WORK}/prefix, so that nothing installed can rely
# on the path it was installed to.
function(install_moved build)
  run(${CMAKE_COMMAND} --install "${build}" --prefix "${WORK}/staged")
  file(RENAME "${WORK}/staged" "${WORK}/prefix")
endfunction()
