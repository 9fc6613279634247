# Starts a test run with an empty fixture cache (DIR): what it holds was made
# for the previous run.
file(REMOVE_RECURSE "${DIR}")
file(MAKE_DIRECTORY "${DIR}")
