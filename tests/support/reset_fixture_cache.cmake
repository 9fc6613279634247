# Starts a test run with an empty fixture cache (DIR): what it holds was made
# for the previous run. The run's temporary folder (TMP) starts empty too,
# readable by its user alone.
file(REMOVE_RECURSE "${DIR}")
file(MAKE_DIRECTORY "${DIR}")
if(TMP)
  file(REMOVE_RECURSE "${TMP}")
  file(MAKE_DIRECTORY "${TMP}")
  file(CHMOD "${TMP}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endif()
