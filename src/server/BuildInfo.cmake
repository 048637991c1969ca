# Writes the build-identity header from git: run on every build with
#   cmake -DSOURCE_DIR=<repo> -DTEMPLATE=<BuildInfo.h.in> -DOUTPUT=<BuildInfo.h> -P BuildInfo.cmake
# The header is rewritten (with a new build time) only when the tag, branch,
# commit or template changed, so an unchanged tree does not recompile its users.
# Without git, or outside a repository, the identity falls back to
# branch "unknown", an all-zero commit and no tag.

set(O4_BUILD_TAG "")
set(O4_BUILD_BRANCH "unknown")
set(O4_BUILD_COMMIT "0000000000000000000000000000000000000000")

find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
                  WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND out MATCHES "^[0-9a-f]+$")
    set(O4_BUILD_COMMIT "${out}")
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --abbrev-ref HEAD
                    WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE rc
                    OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0 AND NOT out STREQUAL "")
      set(O4_BUILD_BRANCH "${out}")
    endif()
    execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --exact-match HEAD
                    WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE rc
                    OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0)
      set(O4_BUILD_TAG "${out}")
    endif()
  endif()
endif()

# Names go into C string literals: keep them to characters that need no escaping.
foreach(var O4_BUILD_TAG O4_BUILD_BRANCH)
  string(REGEX REPLACE "[^A-Za-z0-9._/+-]" "_" ${var} "${${var}}")
endforeach()

# The template belongs to the identity: an edited template must reach the header.
file(MD5 "${TEMPLATE}" template_hash)
set(identity "${O4_BUILD_TAG}|${O4_BUILD_BRANCH}|${O4_BUILD_COMMIT}|${template_hash}")
set(stamp "${OUTPUT}.identity")
if(EXISTS "${OUTPUT}" AND EXISTS "${stamp}")
  file(READ "${stamp}" previous)
  if(previous STREQUAL identity)
    return()
  endif()
endif()

string(TIMESTAMP O4_BUILD_TIME "%Y-%m-%dT%H:%M:%SZ" UTC)
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
file(WRITE "${stamp}" "${identity}")
