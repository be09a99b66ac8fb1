# Shop music: tracks and licence codes, catalogue search, downloads.
target_sources(fendrel_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/track.cpp
)
