# Run at every build (cmake -P): writes the commit the sources are at into OUTPUT as
# WGNODE_COMMIT, for `wgnode version`. The file is rewritten only when the text changes, so an
# unchanged tree recompiles nothing. "-dirty" marks tracked files changed since that commit.
# A tree without git (a source tarball) says "unknown" unless the build names its commit with
# -DWGNODE_COMMIT=<commit>.
set(commit "${WGNODE_COMMIT}")
if(NOT commit MATCHES "^[0-9A-Za-z._+-]*$")
  message(FATAL_ERROR "WGNODE_COMMIT must be letters, digits and . _ + - only: ${commit}")
endif()
if(commit STREQUAL "")
  set(commit "unknown")
  find_program(git_program git)
  if(git_program)
    execute_process(COMMAND ${git_program} -C ${SOURCE_DIR} rev-parse --verify --quiet HEAD
                    RESULT_VARIABLE rc OUTPUT_VARIABLE head ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
      set(commit "${head}")
      execute_process(COMMAND ${git_program} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                      RESULT_VARIABLE rc OUTPUT_VARIABLE changes ERROR_QUIET)
      if(rc EQUAL 0 AND NOT changes STREQUAL "")
        string(APPEND commit "-dirty")
      endif()
    endif()
  endif()
endif()
set(text "// Written by cmake/commit.cmake at every build.\n#define WGNODE_COMMIT \"${commit}\"\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
