# The client of the preset and rating service and the ordering by its scores
# (kept apart from the engine's own fragment).
target_sources(fendrel_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/pcserver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scores.cpp
  ${CMAKE_CURRENT_LIST_DIR}/preset_record.cpp
)
