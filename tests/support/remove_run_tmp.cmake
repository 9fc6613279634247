# Ends a test run: the run's temporary folder (TMP) is removed with whatever
# the tests left in it, and what was left is named, so a test that forgets its
# files shows in the log without leaving them on the machine.
if(NOT TMP OR NOT IS_DIRECTORY "${TMP}")
  return()
endif()
file(GLOB left RELATIVE "${TMP}" "${TMP}/*")
if(left)
  list(LENGTH left n)
  message(STATUS "${n} item(s) left in the run's temporary folder, removed now: ${left}")
endif()
# Folders a test made unreadable or unwritable are opened up first.
execute_process(COMMAND chmod -R u+rwX "${TMP}" RESULT_VARIABLE ignored ERROR_QUIET)
file(REMOVE_RECURSE "${TMP}")
