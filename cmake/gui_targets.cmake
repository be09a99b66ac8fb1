# The windows (fendrel_gui) and the program (fendrel). Included by the
# top-level CMakeLists.txt when present.
find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets)

add_library(fendrel_gui STATIC
  ui/ui_common.cpp
  ui/ui_post.cpp
  ui/dialogs.cpp
  ui/flat_bar.cpp
  ui/elided_line.cpp
  ui/progress_block.cpp
  shopmusic/shopmusic_ui.cpp
  shopmusic/shopmusic_ui_card.cpp
  shopmusic/shopmusic_ui_list.cpp
  shopmusic/shopmusic_ui_rating.cpp
  shopmusic/shopmusic_ui_texts.cpp
  shopmusic/shopmusic_ui_report.cpp
  app/collector_app.cpp
  app/main_window.cpp
  app/main_window_inputs.cpp
  app/main_window_panes.cpp
  app/settings_window.cpp
  app/update_flow.cpp
  app/menu_entry.cpp
)
target_link_libraries(fendrel_gui PUBLIC fendrel_core Qt6::Widgets)
fendrel_warnings(fendrel_gui)

add_executable(fendrel app/main.cpp)
target_link_libraries(fendrel PRIVATE fendrel_gui)
fendrel_warnings(fendrel)

set(FENDREL_ASSET_FILES assets/icon.ico assets/logo.png assets/logo_dark.png)
if(FENDREL_PACKAGED)
  # One self-contained executable: the assets live under ":/assets/...". They
  # go with the window library, so every program that shows a window has them.
  qt_add_resources(fendrel_gui fendrel_assets PREFIX "/" FILES ${FENDREL_ASSET_FILES})
else()
  # A development build reads its assets beside the executable.
  set(_asset_sources "")
  foreach(_asset ${FENDREL_ASSET_FILES})
    list(APPEND _asset_sources ${CMAKE_CURRENT_SOURCE_DIR}/${_asset})
  endforeach()
  add_custom_command(TARGET fendrel POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:fendrel>/assets
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${_asset_sources} $<TARGET_FILE_DIR:fendrel>/assets
    COMMENT "Copying the assets beside the program")
endif()
