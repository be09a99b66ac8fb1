# The Windows build (preset "windows", MinGW-w64 cross compiler): every unit of
# the engine whose libraries exist for Windows here, built and tested under
# Wine; the units that need libcurl, OpenSSL or Qt, which have no MinGW build
# here, are compiled with -fsyntax-only against MinGW's Windows headers so
# that their Windows branches at least compile.

# nlohmann and fmt are header-only; the host's copies are used through a
# folder that holds nothing else, so the host's C library never gets in.
set(_host ${CMAKE_BINARY_DIR}/host-include)
set(_host_syntax ${CMAKE_BINARY_DIR}/host-include-syntax-only)
file(MAKE_DIRECTORY ${_host} ${_host_syntax})
foreach(_link nlohmann fmt)
  file(CREATE_LINK /usr/include/${_link} ${_host}/${_link} SYMBOLIC)
endforeach()
# Headers of the libraries without a MinGW build, for -fsyntax-only: curl's
# and PCRE2's headers are the same on every system; OpenSSL's two folders are
# split by architecture, so its second half has a root of its own.
file(MAKE_DIRECTORY ${_host_syntax}/arch)
file(CREATE_LINK /usr/include/x86_64-linux-gnu/curl ${_host_syntax}/curl SYMBOLIC)
file(CREATE_LINK /usr/include/openssl ${_host_syntax}/openssl SYMBOLIC)
file(CREATE_LINK /usr/include/x86_64-linux-gnu/openssl ${_host_syntax}/arch/openssl SYMBOLIC)
file(CREATE_LINK /usr/include/pcre2.h ${_host_syntax}/pcre2.h SYMBOLIC)

add_library(fendrel_host_headers INTERFACE)
target_include_directories(fendrel_host_headers SYSTEM INTERFACE ${_host})
target_compile_definitions(fendrel_host_headers INTERFACE FMT_HEADER_ONLY=1)

find_package(Threads REQUIRED)

add_library(fendrel_core STATIC
  base/log.cpp
  base/json_io.cpp
  base/json_read.cpp
  base/text.cpp
  base/stack_trace.cpp
  app/version.cpp
  app/single_instance.cpp
  app/config_manager.cpp
  collect/manifest.cpp
  collect/manifest_reader.cpp
  collect/detail.cpp
  update/updater_swap.cpp
  update/temp_file.cpp
  shopmusic/records.cpp
)
target_include_directories(fendrel_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
# advapi32: tokens and ACLs.
target_link_libraries(fendrel_core PUBLIC fendrel_host_headers Threads::Threads advapi32)
fendrel_warnings(fendrel_core)

# Compiled only: their libraries (libcurl, OpenSSL, PCRE2) have no MinGW build here.
add_library(fendrel_windows_syntax_only OBJECT
  net/http.cpp
  update/updater.cpp
  update/signature.cpp
  app/desktop_entry.cpp
  collect/collector.cpp
  collect/transfer.cpp
  collect/sources_media.cpp
  collect/sources_audio.cpp
  shopmusic/track.cpp
  shopmusic/search.cpp
  shopmusic/archive_pool.cpp
  shopmusic/download.cpp
  shopmusic/pcserver.cpp
  shopmusic/scores.cpp
)
target_include_directories(fendrel_windows_syntax_only PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_include_directories(fendrel_windows_syntax_only SYSTEM PRIVATE ${_host_syntax}
                           ${_host_syntax}/arch)
target_link_libraries(fendrel_windows_syntax_only PRIVATE fendrel_host_headers)
target_compile_options(fendrel_windows_syntax_only PRIVATE -fsyntax-only)
fendrel_warnings(fendrel_windows_syntax_only)

# The windows and start-up, against the host's Qt headers (the same on every
# system apart from a few configuration values that these units do not read).
set(_qt /usr/include/x86_64-linux-gnu/qt6)
add_library(fendrel_windows_syntax_only_qt OBJECT
  ui/ui_common.cpp
  ui/ui_post.cpp
  ui/dialogs.cpp
  app/collector_app.cpp
  app/main_window.cpp
  app/main_window_inputs.cpp
  app/main_window_panes.cpp
  app/settings_window.cpp
  app/update_flow.cpp
  app/menu_entry.cpp
  app/main.cpp
)
target_include_directories(fendrel_windows_syntax_only_qt PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_include_directories(fendrel_windows_syntax_only_qt SYSTEM PRIVATE ${_host_syntax}
                           ${_host_syntax}/arch ${_qt} ${_qt}/QtCore ${_qt}/QtGui ${_qt}/QtWidgets)
target_link_libraries(fendrel_windows_syntax_only_qt PRIVATE fendrel_host_headers)
target_compile_options(fendrel_windows_syntax_only_qt PRIVATE -fsyntax-only)
fendrel_warnings(fendrel_windows_syntax_only_qt)

if(FENDREL_BUILD_TESTS)
  enable_testing()
  # GoogleTest from Debian's sources, built for Windows.
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

  # Every test program runs under Wine, in a prefix of this build's own.
  set(CMAKE_CROSSCOMPILING_EMULATOR
      env FENDREL_WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix ${CMAKE_SOURCE_DIR}/tools/wine-run)
  include(GoogleTest)

  add_library(fendrel_test_support STATIC tests/support/temp_dir.cpp)
  target_include_directories(fendrel_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(fendrel_test_support PUBLIC fendrel_core gtest)

  # Stands in for the new version in the swap tests; and a second copy that
  # asks for the one-copy lock.
  add_executable(fendrel_windows_probe tests/windows/probe_main.cpp)
  target_link_libraries(fendrel_windows_probe PRIVATE fendrel_core)
  fendrel_warnings(fendrel_windows_probe)

  function(fendrel_windows_test name)
    add_executable(${name} ${ARGN})
    target_link_libraries(${name} PRIVATE fendrel_test_support fendrel_core gtest_main gmock)
    target_compile_definitions(${name} PRIVATE
      FENDREL_WINDOWS_PROBE="$<TARGET_FILE_NAME:fendrel_windows_probe>")
    add_dependencies(${name} fendrel_windows_probe)
    fendrel_warnings(${name})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST
                         PROPERTIES TIMEOUT 120)
  endfunction()

  fendrel_windows_test(windows_portable_tests
    tests/base/text_test.cpp tests/base/log_test.cpp tests/app/version_test.cpp)
  fendrel_windows_test(windows_files_test tests/windows/files_test.cpp)
  fendrel_windows_test(windows_process_test tests/windows/process_test.cpp)
endif()
