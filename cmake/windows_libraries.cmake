# The libraries of the Windows program, cross-built from Debian's source
# packages by tools/windows-deps into a prefix outside the tree: Qt (static,
# Core, Gui and Widgets, with the Windows platform plugin and styles), libcurl
# on Schannel, OpenSSL, PCRE2, fmt, nlohmann-json and cpp-httplib's header.
#
# Sets FENDREL_WINDOWS_LIBRARIES to ON and defines imported targets when the
# prefix is complete; otherwise leaves it OFF with a line saying how to get
# it. Included by windows_targets.cmake.

set(FENDREL_WINDOWS_LIBRARIES OFF)
if(NOT FENDREL_MINGW_PREFIX)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/tools/windows-deps --prefix
                  OUTPUT_VARIABLE _prefix OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _failed ERROR_QUIET)
  if(_failed)
    set(_prefix "")
  endif()
  set(FENDREL_MINGW_PREFIX "${_prefix}" CACHE PATH
      "The Windows libraries (tools/windows-deps prints where it builds them)")
endif()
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
