# Reading outside JSON: parse_outside against nlohmann's own parser.
add_executable(bench_base_json ${CMAKE_CURRENT_LIST_DIR}/base_json.cpp)
target_link_libraries(bench_base_json PRIVATE fendrel_core)
fendrel_warnings(bench_base_json)
