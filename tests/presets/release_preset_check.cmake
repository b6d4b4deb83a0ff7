# The release preset, configured afresh in a scratch folder: the build it
# makes trusts exactly the keys it is given and no test key, and forcing the
# test key on is refused. Run as `cmake -DSOURCE=... -DSCRATCH=... -P`.
set(given_key "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")

file(REMOVE_RECURSE ${SCRATCH})
execute_process(COMMAND ${CMAKE_COMMAND} --preset release -B ${SCRATCH}/given
                        -DZENTRA_RELEASE_KEYS=${given_key}
                WORKING_DIRECTORY ${SOURCE} RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the release preset does not configure: ${errors}")
endif()
file(READ ${SCRATCH}/given/generated/release_keys.inc keys)
string(REGEX MATCHALL "\"[^\"]*\"" quoted "${keys}")
if(NOT quoted STREQUAL "\"${given_key}\"")
  message(FATAL_ERROR "the release preset trusts ${quoted}, not only the given key")
endif()
if(EXISTS ${SCRATCH}/given/release-test-key.pem)
  message(FATAL_ERROR "the release preset made a release test key")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} --preset release -B ${SCRATCH}/forced
                        -DZENTRA_RELEASE_TEST_KEY=ON
                WORKING_DIRECTORY ${SOURCE} RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
if(result EQUAL 0 OR NOT errors MATCHES "must not trust")
  message(FATAL_ERROR "the release preset accepted the test key: ${errors}")
endif()
file(REMOVE_RECURSE ${SCRATCH})
message(STATUS "release preset trusts no test key")
