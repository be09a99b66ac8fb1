# The program's targets on Linux; the folders add their units to them
# (cmake/units.cmake). Windows has its own: cmake/windows_targets.cmake.
find_package(PkgConfig REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(fmt REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
# Stack traces with function names and file:line from the debug information,
# read in-process through libbacktrace (no addr2line child process).
find_package(boost_stacktrace_backtrace REQUIRED CONFIG)

# --- the ground floor (base/), and identity and settings on it (config/) ----
add_library(fendrel_base STATIC)
target_include_directories(fendrel_base PUBLIC ${PROJECT_SOURCE_DIR} ${FENDREL_GENERATED_DIR})
target_link_libraries(fendrel_base
  PUBLIC nlohmann_json::nlohmann_json fmt::fmt Threads::Threads
  PRIVATE Boost::stacktrace_backtrace ${CMAKE_DL_LIBS})
target_compile_definitions(fendrel_base PRIVATE BOOST_STACKTRACE_LINK)
target_compile_definitions(fendrel_base PUBLIC
  $<$<BOOL:${FENDREL_PACKAGED}>:FENDREL_PACKAGED=1>)
add_dependencies(fendrel_base fendrel_include_rule)
fendrel_warnings(fendrel_base)

add_library(fendrel_config STATIC)
target_link_libraries(fendrel_config PUBLIC fendrel_base)
fendrel_warnings(fendrel_config)

# --- the engine: no windows, no Qt ------------------------------------------
add_library(fendrel_core STATIC)
target_link_libraries(fendrel_core
  PUBLIC fendrel_config
  PRIVATE CURL::libcurl OpenSSL::Crypto PkgConfig::PCRE2)
fendrel_warnings(fendrel_core)
set(FENDREL_PORTABLE_TARGET fendrel_core)
set(FENDREL_NETWORK_TARGET fendrel_core)

# The player's sound: decoding, loudness, resampling, the output.
pkg_check_modules(AUDIO REQUIRED IMPORTED_TARGET sndfile libebur128 soxr sdl2)
target_link_libraries(fendrel_core PRIVATE PkgConfig::AUDIO)
set(FENDREL_AUDIO_TARGET fendrel_core)

# The fuzz build is the engine alone.
if(FENDREL_FUZZ)
  return()
endif()

# --- the windows (fendrel_gui) and the program (fendrel) ---------------------
find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets)

add_library(fendrel_gui STATIC)
target_link_libraries(fendrel_gui PUBLIC fendrel_core Qt6::Widgets)
fendrel_warnings(fendrel_gui)
set(FENDREL_WINDOW_TARGET fendrel_gui)
set(FENDREL_PLAYER_WINDOW_TARGET fendrel_gui)
target_compile_definitions(fendrel_gui PRIVATE FENDREL_PLAYER=1)

add_executable(fendrel)
target_link_libraries(fendrel PRIVATE fendrel_gui)
fendrel_warnings(fendrel)
set(FENDREL_PROGRAM_TARGET fendrel)

fendrel_program_assets(fendrel)
