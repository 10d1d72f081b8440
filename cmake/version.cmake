# Writes the version source (OUT) with the
# commit of the source tree (SOURCE_DIR), rewriting it only when its text
# changes so that a new commit recompiles one file. Run at build time:
#   cmake -DOUT=... -DSOURCE_DIR=... -P version.cmake
set(commit "unknown")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE _head OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0 AND _head)
    set(commit "${_head}")
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE _dirty OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(_dirty)
      set(commit "${commit}-dirty")
    endif()
  endif()
endif()
set(text "// Generated at build time; do not edit.
#include \"base/version.h\"

namespace vlt {
std::string_view Version() { return kVersion; }
std::string_view Commit() { return \"${commit}\"; }
}  // namespace vlt
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
