# The program's images, and how a build hands them to the program: compiled
# in as Qt resources (":/assets/...") in a packaged build, or copied into an
# "assets" folder beside the executable, where a development build reads them.
set(FENDREL_ASSET_FILES
  assets/icon.ico
  assets/logo.png
  assets/logo_dark.png
)

# Copies the assets beside `target`'s executable after each build of it.
function(fendrel_assets_beside target)
  list(TRANSFORM FENDREL_ASSET_FILES PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE _sources)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:${target}>/assets
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${_sources} $<TARGET_FILE_DIR:${target}>/assets
    COMMENT "Copying the assets beside ${target}")
endfunction()

# The assets of the program `target`: packaged, they go with the window
# library (fendrel_gui), so every program that shows a window has them.
function(fendrel_program_assets target)
  if(FENDREL_PACKAGED)
    qt_add_resources(fendrel_gui fendrel_assets PREFIX "/" FILES ${FENDREL_ASSET_FILES})
  else()
    fendrel_assets_beside(${target})
  endif()
endfunction()
