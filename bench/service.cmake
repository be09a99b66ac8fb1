add_executable(bench_service_load ${CMAKE_CURRENT_LIST_DIR}/service_load.cpp)
target_link_libraries(bench_service_load PRIVATE fendrel_service_core)
target_compile_definitions(bench_service_load PRIVATE FENDREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  FENDREL_SERVICE_EXE="$<TARGET_FILE:fendrel_service>")
add_dependencies(bench_service_load fendrel_service)
fendrel_warnings(bench_service_load)
