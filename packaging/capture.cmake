# Runs PROGRAM with ARGS (separated by blanks) and writes its standard output to OUT,
# failing the build when the program fails: how the build turns the
# programs' own tables (completion, manual pages) into installable files.
#
#   cmake -DPROGRAM=... "-DARGS=a b" -DOUT=... -P capture.cmake
separate_arguments(_args UNIX_COMMAND "${ARGS}")
execute_process(COMMAND "${PROGRAM}" ${_args}
                OUTPUT_FILE "${OUT}.tmp"
                ERROR_VARIABLE _err
                RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  file(REMOVE "${OUT}.tmp")
  message(FATAL_ERROR "${PROGRAM} ${ARGS}: exit ${_rc}: ${_err}")
endif()
file(RENAME "${OUT}.tmp" "${OUT}")
