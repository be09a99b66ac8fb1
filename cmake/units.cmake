# fendrel_units(KIND [LIBRARY name] file...): the source files of the calling
# folder, one kind at a time, listed by name (one per line). A unit's kind
# says what it needs:
#
#   PORTABLE  none of libcurl, OpenSSL or Qt: built and tested on every system
#   NETWORK   libcurl or OpenSSL, itself or through net/http
#   AUDIO     the player's sound: libsndfile, libebur128, libsoxr, SDL 2
#   WINDOW    Qt widgets
#   PLAYER_WINDOW  Qt widgets over the player's sound (a Windows build whose
#             libraries predate the player leaves them out)
#   PROGRAM   the program's entry (main), Qt widgets too
#
# The two bottom tiers are libraries of their own, named with LIBRARY:
# fendrel_base (base/) and fendrel_config (config/, identity and settings);
# their units are portable. Every other unit goes to the target of its kind,
# which FENDREL_<KIND>_TARGET names in this build (fendrel_core, fendrel_gui,
# fendrel); a build that leaves that variable empty builds no unit of the
# kind (the fuzz build has no windows).
#
# The lists are kept in global properties, FENDREL_<library>_UNITS and
# FENDREL_<KIND>_UNITS, which the Windows build reads
# (cmake/windows_targets.cmake).
function(fendrel_units kind)
  if(NOT kind MATCHES "^(PORTABLE|NETWORK|AUDIO|WINDOW|PLAYER_WINDOW|PROGRAM)$")
    message(FATAL_ERROR "fendrel_units: unknown kind \"${kind}\" "
                        "(PORTABLE, NETWORK, AUDIO, WINDOW, PLAYER_WINDOW or PROGRAM)")
  endif()
  cmake_parse_arguments(U "" "LIBRARY" "" ${ARGN})
  if(U_LIBRARY AND NOT (U_LIBRARY MATCHES "^fendrel_(base|config)$" AND kind STREQUAL "PORTABLE"))
    message(FATAL_ERROR "fendrel_units: LIBRARY is fendrel_base or fendrel_config, "
                        "for PORTABLE units")
  endif()
  if(NOT U_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "fendrel_units(${kind}): no files")
  endif()
  set(_files)
  foreach(_file ${U_UNPARSED_ARGUMENTS})
    list(APPEND _files ${CMAKE_CURRENT_SOURCE_DIR}/${_file})
  endforeach()
  if(U_LIBRARY)
    set_property(GLOBAL APPEND PROPERTY FENDREL_${U_LIBRARY}_UNITS ${_files})
    if(TARGET ${U_LIBRARY})
      target_sources(${U_LIBRARY} PRIVATE ${_files})
    endif()
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY FENDREL_${kind}_UNITS ${_files})
  if(FENDREL_${kind}_TARGET)
    target_sources(${FENDREL_${kind}_TARGET} PRIVATE ${_files})
  endif()
endfunction()
