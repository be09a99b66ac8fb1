# The libraries of the Windows program, cross-built from Debian's source
# packages by tools/windows-deps into a prefix outside the tree: Qt (static,
# Core, Gui and Widgets, with the Windows platform plugin and styles), libcurl
# on Schannel, OpenSSL, PCRE2, fmt, nlohmann-json and cpp-httplib's header;
# and the shop player's sound: libsndfile with its codecs (FLAC, Ogg Vorbis,
# Opus, mpg123, LAME), libebur128, libsoxr and SDL 2.
#
# Sets FENDREL_WINDOWS_LIBRARIES to ON and defines imported targets when the
# prefix is complete; otherwise leaves it OFF with a line saying how to get
# it. Included by windows_targets.cmake.

set(FENDREL_WINDOWS_LIBRARIES OFF)
# Where tools/windows-deps builds them, asked at every configure: the folder's
# name changes with the libraries' versions and the script's recipe, so a
# build folder must not keep an earlier answer. A prefix given on the command
# line (tools/release gives one) is taken when it is complete.
set(FENDREL_MINGW_PREFIX "" CACHE PATH
    "The Windows libraries (default: where tools/windows-deps builds them)")
execute_process(COMMAND ${PROJECT_SOURCE_DIR}/tools/windows-deps --prefix
                OUTPUT_VARIABLE _prefix OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE _failed ERROR_QUIET)
if(_failed)
  set(_prefix "")
endif()
if(FENDREL_MINGW_PREFIX AND NOT FENDREL_MINGW_PREFIX STREQUAL _prefix)
  if(EXISTS "${FENDREL_MINGW_PREFIX}/.complete")
    set(_prefix "${FENDREL_MINGW_PREFIX}")
  else()
    message(STATUS "Windows libraries: ${FENDREL_MINGW_PREFIX} is not complete; "
                   "taking tools/windows-deps' prefix")
  endif()
endif()
# Seen by the rest of the build (the tests' end-to-end scripts) as it is here.
set(FENDREL_MINGW_PREFIX "${_prefix}")
if(NOT EXISTS "${FENDREL_MINGW_PREFIX}/.complete")
  message(STATUS "Windows libraries: missing, so fendrel.exe and the tests that need libcurl, "
                 "OpenSSL or Qt are not built (tools/windows-deps builds the libraries into "
                 "${FENDREL_MINGW_PREFIX})")
  return()
endif()
message(STATUS "Windows libraries: ${FENDREL_MINGW_PREFIX}")
set(FENDREL_WINDOWS_LIBRARIES ON)

list(PREPEND CMAKE_FIND_ROOT_PATH ${FENDREL_MINGW_PREFIX})
list(PREPEND CMAKE_PREFIX_PATH ${FENDREL_MINGW_PREFIX})
# The prefix's Qt was built with Debian's own Qt tools (moc, rcc, uic).
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets)
find_package(CURL REQUIRED CONFIG)
find_package(fmt REQUIRED CONFIG)

# OpenSSL, PCRE2 and nlohmann-json are named by path: their files are few and fixed.
foreach(_file lib/libcrypto.a lib/libssl.a lib/libpcre2-8.a include/nlohmann/json.hpp
              include/httplib.h)
  if(NOT EXISTS ${FENDREL_MINGW_PREFIX}/${_file})
    message(FATAL_ERROR "${FENDREL_MINGW_PREFIX}/${_file} is missing: run tools/windows-deps")
  endif()
endforeach()
add_library(fendrel_win_crypto STATIC IMPORTED)
set_target_properties(fendrel_win_crypto PROPERTIES
  IMPORTED_LOCATION ${FENDREL_MINGW_PREFIX}/lib/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${FENDREL_MINGW_PREFIX}/include
  INTERFACE_LINK_LIBRARIES "ws2_32;gdi32;crypt32;bcrypt;advapi32;user32")
add_library(fendrel_win_ssl STATIC IMPORTED)
set_target_properties(fendrel_win_ssl PROPERTIES
  IMPORTED_LOCATION ${FENDREL_MINGW_PREFIX}/lib/libssl.a
  INTERFACE_LINK_LIBRARIES fendrel_win_crypto)
add_library(fendrel_win_pcre2 STATIC IMPORTED)
set_target_properties(fendrel_win_pcre2 PROPERTIES
  IMPORTED_LOCATION ${FENDREL_MINGW_PREFIX}/lib/libpcre2-8.a
  INTERFACE_INCLUDE_DIRECTORIES ${FENDREL_MINGW_PREFIX}/include
  INTERFACE_COMPILE_DEFINITIONS PCRE2_STATIC)
add_library(fendrel_win_json INTERFACE)
target_include_directories(fendrel_win_json SYSTEM INTERFACE ${FENDREL_MINGW_PREFIX}/include)

# The shop player's sound, in the order a static link reads them: libsndfile
# before its codecs, the codecs before libogg, and the Windows libraries that
# SDL 2 (its sdl2.pc) and mpg123 call.
set(_audio_libs sndfile FLAC opus vorbisenc vorbis ogg mp3lame mpg123 ebur128 soxr SDL2)
set(_audio_paths)
foreach(_lib IN LISTS _audio_libs)
  set(_path ${FENDREL_MINGW_PREFIX}/lib/lib${_lib}.a)
  if(NOT EXISTS ${_path})
    message(FATAL_ERROR "${_path} is missing: run tools/windows-deps")
  endif()
  list(APPEND _audio_paths ${_path})
endforeach()
add_library(fendrel_win_audio INTERFACE)
target_include_directories(fendrel_win_audio SYSTEM INTERFACE ${FENDREL_MINGW_PREFIX}/include
                           ${FENDREL_MINGW_PREFIX}/include/SDL2)
# FLAC's and SDL's headers would otherwise declare DLL imports and a main of SDL's.
target_compile_definitions(fendrel_win_audio INTERFACE FLAC__NO_DLL SDL_MAIN_HANDLED)
target_link_libraries(fendrel_win_audio INTERFACE ${_audio_paths} shlwapi setupapi winmm imm32
                      version ole32 oleaut32 uuid gdi32 user32 advapi32 shell32)
