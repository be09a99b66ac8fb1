# Shop-music benchmarks: the Internet Archive's pool of 10 against its floor,
# and peak memory while downloading three tracks of the size cap. Both use
# the loopback hosts of the tests.
if(TARGET fendrel_test_support)
  add_executable(bench_shopmusic_archive ${CMAKE_CURRENT_LIST_DIR}/shopmusic_archive.cpp)
  target_link_libraries(bench_shopmusic_archive PRIVATE fendrel_test_support fendrel_core)
  fendrel_warnings(bench_shopmusic_archive)

  add_executable(bench_shopmusic_memory ${CMAKE_CURRENT_LIST_DIR}/shopmusic_memory.cpp)
  target_link_libraries(bench_shopmusic_memory PRIVATE fendrel_test_support fendrel_core)
  fendrel_warnings(bench_shopmusic_memory)
endif()
