# fendrel_units(KIND file...): the source files of the calling folder, one kind
# at a time, listed by name (one per line). A unit's kind says what it needs:
#
#   PORTABLE  none of libcurl, OpenSSL or Qt: built and tested on every system
#   NETWORK   libcurl or OpenSSL, itself or through net/http
#   WINDOW    Qt widgets
#   PROGRAM   the program's entry (main), Qt widgets too
#
# Each file goes to the global list FENDREL_<KIND>_UNITS, which the Windows
# build reads (cmake/windows_targets.cmake), and to the target that
# FENDREL_<KIND>_TARGET names in this build. A build that leaves that variable
# empty builds no unit of the kind (the fuzz build has no windows).
function(fendrel_units kind)
  if(NOT kind MATCHES "^(PORTABLE|NETWORK|WINDOW|PROGRAM)$")
    message(FATAL_ERROR "fendrel_units: unknown kind \"${kind}\" "
                        "(PORTABLE, NETWORK, WINDOW or PROGRAM)")
  endif()
  if(NOT ARGN)
    message(FATAL_ERROR "fendrel_units(${kind}): no files")
  endif()
  set(_files)
  foreach(_file ${ARGN})
    list(APPEND _files ${CMAKE_CURRENT_SOURCE_DIR}/${_file})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY FENDREL_${kind}_UNITS ${_files})
  if(FENDREL_${kind}_TARGET)
    target_sources(${FENDREL_${kind}_TARGET} PRIVATE ${_files})
  endif()
endfunction()
