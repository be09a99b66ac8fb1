# Collection engine benchmarks: peak memory while downloading three videos of
# the size cap, and what a 20,000-entry manifest.json costs a run. Both use the
# loopback service fakes of the tests.
if(TARGET fendrel_test_support)
  add_executable(bench_collect_memory ${CMAKE_CURRENT_LIST_DIR}/collect_memory.cpp)
  target_link_libraries(bench_collect_memory PRIVATE fendrel_test_support fendrel_core)
  fendrel_warnings(bench_collect_memory)

  add_executable(bench_collect_manifest ${CMAKE_CURRENT_LIST_DIR}/collect_manifest.cpp)
  target_link_libraries(bench_collect_manifest PRIVATE fendrel_test_support fendrel_core)
  fendrel_warnings(bench_collect_manifest)
endif()
