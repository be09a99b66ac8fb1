# Self-update: manifest check, verified download, swap and restart.
target_sources(fendrel_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/updater.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updater_swap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/temp_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signature.cpp
)
# The maker's public key reaches this one file only, so a new key rebuilds little.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/signature.cpp PROPERTIES
  COMPILE_DEFINITIONS "FENDREL_UPDATE_PUBLIC_KEY=\"${FENDREL_UPDATE_PUBLIC_KEY}\"")
