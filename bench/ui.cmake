# Window benchmarks: start-up time against a minimal Qt program, and the event
# loop's longest delay while a worker floods the main window.
if(TARGET fendrel_gui)
  add_executable(bench_ui_startup ${CMAKE_CURRENT_LIST_DIR}/ui_startup.cpp)
  target_link_libraries(bench_ui_startup PRIVATE fendrel_gui)
  target_compile_definitions(bench_ui_startup PRIVATE FENDREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  fendrel_warnings(bench_ui_startup)

  add_executable(bench_ui_flood ${CMAKE_CURRENT_LIST_DIR}/ui_flood.cpp)
  target_link_libraries(bench_ui_flood PRIVATE fendrel_gui)
  target_compile_definitions(bench_ui_flood PRIVATE FENDREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  fendrel_warnings(bench_ui_flood)
endif()

# The Shop music list refilled after a 400-track find, All, None and ticks.
if(TARGET fendrel_gui)
  add_executable(bench_ui_shop_list ${CMAKE_CURRENT_LIST_DIR}/ui_shop_list.cpp)
  target_link_libraries(bench_ui_shop_list PRIVATE fendrel_gui)
  fendrel_warnings(bench_ui_shop_list)
endif()
