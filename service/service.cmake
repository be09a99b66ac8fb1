# The maker's preset and rating service: a second executable without Qt.
find_package(SQLite3 REQUIRED)
find_package(PostgreSQL REQUIRED)
# Boost.Beast and Boost.Asio are header-only.
find_package(Boost 1.74 REQUIRED)

add_library(fendrel_service_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/db_sqlite.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db_postgres.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server.cpp
)
target_include_directories(fendrel_service_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(fendrel_service_core
  PUBLIC nlohmann_json::nlohmann_json fmt::fmt Threads::Threads
  PRIVATE Boost::headers SQLite::SQLite3 PostgreSQL::PostgreSQL OpenSSL::SSL OpenSSL::Crypto)
fendrel_warnings(fendrel_service_core)

add_executable(fendrel_service ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(fendrel_service PRIVATE fendrel_service_core)
fendrel_warnings(fendrel_service)
