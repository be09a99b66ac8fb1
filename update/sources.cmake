# Self-update: manifest check, verified download, swap and restart.
target_sources(fendrel_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/updater.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updater_swap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/temp_file.cpp
)
