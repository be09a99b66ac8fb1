# The Windows build (preset "windows", MinGW-w64 cross compiler), made from the
# lists of units that the folders keep by kind (cmake/units.cmake).
#
# With the libraries of tools/windows-deps (cmake/windows_libraries.cmake) it
# builds everything a Windows user gets: the engine, the windows and
# fendrel.exe, with the tests that run under Wine. Without them only the
# portable units are built and tested; the units that need libcurl, OpenSSL
# or Qt are compiled with -fsyntax-only against MinGW's Windows headers so
# that their Windows branches at least compile. Included after the folders
# have listed their units.

find_package(Threads REQUIRED)
include(windows_libraries)

get_property(_base GLOBAL PROPERTY FENDREL_fendrel_base_UNITS)
get_property(_config GLOBAL PROPERTY FENDREL_fendrel_config_UNITS)
get_property(_portable GLOBAL PROPERTY FENDREL_PORTABLE_UNITS)
get_property(_network GLOBAL PROPERTY FENDREL_NETWORK_UNITS)
get_property(_audio GLOBAL PROPERTY FENDREL_AUDIO_UNITS)
get_property(_window GLOBAL PROPERTY FENDREL_WINDOW_UNITS)
get_property(_player_window GLOBAL PROPERTY FENDREL_PLAYER_WINDOW_UNITS)
get_property(_program GLOBAL PROPERTY FENDREL_PROGRAM_UNITS)

# What the libraries link: the Windows builds of the libraries when they
# exist; otherwise the host's header-only nlohmann and fmt through a folder
# that holds nothing else, so that the host's C library never gets in.
if(FENDREL_WINDOWS_LIBRARIES)
  set(_headers fendrel_win_json fmt::fmt)
else()
  set(_host ${CMAKE_BINARY_DIR}/host-include)
  file(MAKE_DIRECTORY ${_host})
  foreach(_link nlohmann fmt)
    file(CREATE_LINK /usr/include/${_link} ${_host}/${_link} SYMBOLIC)
  endforeach()
  add_library(fendrel_host_headers INTERFACE)
  target_include_directories(fendrel_host_headers SYSTEM INTERFACE ${_host})
  target_compile_definitions(fendrel_host_headers INTERFACE FMT_HEADER_ONLY=1)
  set(_headers fendrel_host_headers)
endif()

# --- the ground floor, and identity and settings on it -----------------------
add_library(fendrel_base STATIC ${_base})
target_include_directories(fendrel_base PUBLIC ${PROJECT_SOURCE_DIR} ${FENDREL_GENERATED_DIR})
# advapi32: tokens and ACLs.
target_link_libraries(fendrel_base PUBLIC ${_headers} Threads::Threads advapi32)
target_compile_definitions(fendrel_base PUBLIC
  $<$<BOOL:${FENDREL_PACKAGED}>:FENDREL_PACKAGED=1>)
add_dependencies(fendrel_base fendrel_include_rule)
fendrel_warnings(fendrel_base)

add_library(fendrel_config STATIC ${_config})
target_link_libraries(fendrel_config PUBLIC fendrel_base)
fendrel_warnings(fendrel_config)

# --- the engine: no windows, no Qt -------------------------------------------
# Without the Windows libraries, only its portable units.
if(FENDREL_WINDOWS_LIBRARIES)
  add_library(fendrel_core STATIC ${_portable} ${_network} ${_audio})
  # shell32: opening folders and files.
  target_link_libraries(fendrel_core PUBLIC fendrel_config shell32
                        PRIVATE CURL::libcurl fendrel_win_crypto fendrel_win_pcre2
                                fendrel_win_audio)
else()
  add_library(fendrel_core STATIC ${_portable})
  target_link_libraries(fendrel_core PUBLIC fendrel_config)
endif()
fendrel_warnings(fendrel_core)
# As update/CMakeLists.txt does for the other builds, whose targets exist
# before the folders list their units.
set_source_files_properties(${PROJECT_SOURCE_DIR}/update/signature.cpp PROPERTIES
  COMPILE_DEFINITIONS "FENDREL_UPDATE_PUBLIC_KEY=\"${FENDREL_UPDATE_PUBLIC_KEY}\"")

if(FENDREL_WINDOWS_LIBRARIES)
  # --- the windows (fendrel_gui) and the program (fendrel.exe) --------------
  add_library(fendrel_gui STATIC ${_window} ${_player_window})
  target_link_libraries(fendrel_gui PUBLIC fendrel_core Qt6::Widgets)
  target_compile_definitions(fendrel_gui PRIVATE FENDREL_PLAYER=1)
  set_target_properties(fendrel_gui PROPERTIES AUTOMOC ON)
  fendrel_warnings(fendrel_gui)

  # The icon of the .exe in Explorer and on the task bar.
  set(_rc ${CMAKE_BINARY_DIR}/fendrel_icon.rc)
  file(WRITE ${_rc} "1 ICON \"${PROJECT_SOURCE_DIR}/assets/icon.ico\"\n")
  add_executable(fendrel WIN32 ${_program} ${_rc})
  target_link_libraries(fendrel PRIVATE fendrel_gui)
  # No symbol table in a release: static Qt's would be 19 MB of the 44.
  target_link_options(fendrel PRIVATE $<$<CONFIG:Release>:-s>)
  fendrel_warnings(fendrel)

  fendrel_program_assets(fendrel)
  return()
endif()

# Without the Windows libraries the rest is compiled with -fsyntax-only, so
# that its Windows branches at least compile. Headers of the libraries
# without a MinGW build: curl's and PCRE2's headers are the same on every
# system; OpenSSL's two folders are split by architecture, so its second half
# has a root of its own.
set(_host_syntax ${CMAKE_BINARY_DIR}/host-include-syntax-only)
file(MAKE_DIRECTORY ${_host_syntax}/arch)
file(CREATE_LINK /usr/include/x86_64-linux-gnu/curl ${_host_syntax}/curl SYMBOLIC)
file(CREATE_LINK /usr/include/openssl ${_host_syntax}/openssl SYMBOLIC)
file(CREATE_LINK /usr/include/x86_64-linux-gnu/openssl ${_host_syntax}/arch/openssl SYMBOLIC)
file(CREATE_LINK /usr/include/pcre2.h ${_host_syntax}/pcre2.h SYMBOLIC)
foreach(_header sndfile.h ebur128.h soxr.h)
  file(CREATE_LINK /usr/include/${_header} ${_host_syntax}/${_header} SYMBOLIC)
endforeach()
file(CREATE_LINK /usr/include/SDL2 ${_host_syntax}/SDL2 SYMBOLIC)
file(CREATE_LINK /usr/include/x86_64-linux-gnu/SDL2 ${_host_syntax}/arch/SDL2 SYMBOLIC)

# Compiled only: their libraries (libcurl, OpenSSL, PCRE2; the player's
# sound) have no MinGW build here without tools/windows-deps.
add_library(fendrel_windows_syntax_only OBJECT ${_network} ${_audio})
target_include_directories(fendrel_windows_syntax_only PRIVATE ${PROJECT_SOURCE_DIR}
                           ${FENDREL_GENERATED_DIR})
target_include_directories(fendrel_windows_syntax_only SYSTEM PRIVATE ${_host_syntax}
                           ${_host_syntax}/arch ${_host_syntax}/SDL2)
target_link_libraries(fendrel_windows_syntax_only PRIVATE fendrel_host_headers)
target_compile_options(fendrel_windows_syntax_only PRIVATE -fsyntax-only)
add_dependencies(fendrel_windows_syntax_only fendrel_include_rule)
fendrel_warnings(fendrel_windows_syntax_only)

# The windows and start-up, against the host's Qt headers (the same on every
# system apart from a few configuration values that these units do not read).
set(_qt /usr/include/x86_64-linux-gnu/qt6)
add_library(fendrel_windows_syntax_only_qt OBJECT ${_window} ${_player_window} ${_program})
target_include_directories(fendrel_windows_syntax_only_qt PRIVATE ${PROJECT_SOURCE_DIR}
                           ${FENDREL_GENERATED_DIR})
target_compile_definitions(fendrel_windows_syntax_only_qt PRIVATE FENDREL_PLAYER=1)
target_include_directories(fendrel_windows_syntax_only_qt SYSTEM PRIVATE ${_host_syntax}
                           ${_host_syntax}/arch ${_qt} ${_qt}/QtCore ${_qt}/QtGui ${_qt}/QtWidgets)
target_link_libraries(fendrel_windows_syntax_only_qt PRIVATE fendrel_host_headers)
target_compile_options(fendrel_windows_syntax_only_qt PRIVATE -fsyntax-only)
add_dependencies(fendrel_windows_syntax_only_qt fendrel_include_rule)
fendrel_warnings(fendrel_windows_syntax_only_qt)
