# The source revision the build reports, read once at configure time.
#
# In a git checkout the revision must be readable: a missing git or an
# unreadable repository stops the configure step rather than stamping the
# build with a made-up commit. Outside a checkout (a source archive) the
# revision is 40 zeros. The repository may belong to another user (a build
# run through sudo), so this one directory is marked safe for the lookup.
set(skelmir_commit "0000000000000000000000000000000000000000")
if(EXISTS "${PROJECT_SOURCE_DIR}/.git")
  find_program(GIT_PROGRAM git)
  if(NOT GIT_PROGRAM)
    message(FATAL_ERROR
      "git is needed to read the source revision of this checkout; "
      "install it (scripts/setup does) and configure again")
  endif()
  execute_process(
    COMMAND "${GIT_PROGRAM}" -c "safe.directory=${PROJECT_SOURCE_DIR}" rev-parse HEAD
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
    OUTPUT_VARIABLE skelmir_git_commit OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_VARIABLE skelmir_git_error ERROR_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE skelmir_git_result)
  if(NOT skelmir_git_result EQUAL 0 OR NOT skelmir_git_commit MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "cannot read the source revision with git: ${skelmir_git_error}")
  endif()
  set(skelmir_commit "${skelmir_git_commit}")
endif()
