# The topic collection engine.
target_sources(fendrel_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/collector.cpp
  ${CMAKE_CURRENT_LIST_DIR}/detail.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manifest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manifest_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transfer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sources_media.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sources_audio.cpp
)
