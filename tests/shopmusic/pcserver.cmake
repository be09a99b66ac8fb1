fendrel_gtest(pcserver_tests SOURCES pcserver_test.cpp scores_test.cpp)

# Reads FENDREL_SERVER when it starts, so it runs as one process of its own.
add_executable(pcserver_env_tests pcserver_env_test.cpp)
target_link_libraries(pcserver_env_tests PRIVATE fendrel_core GTest::gtest_main)
fendrel_warnings(pcserver_env_tests)
add_test(NAME pcserver_env_tests COMMAND pcserver_env_tests)
set_tests_properties(pcserver_env_tests PROPERTIES TIMEOUT 60
                     ENVIRONMENT "FENDREL_SERVER=http://127.0.0.1:9/fendrel//")
