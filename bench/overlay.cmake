if(NOT TARGET overlay_recorder)
  add_executable(overlay_recorder EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/support/overlay_recorder.cpp)
endif()
add_executable(overlay_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/overlay_bench.cpp)
target_link_libraries(overlay_bench PRIVATE polanvik_overlay)
target_compile_definitions(overlay_bench PRIVATE OVERLAY_RECORDER="$<TARGET_FILE:overlay_recorder>"
                                                 OVERLAY_PROGRAM="$<TARGET_FILE:polanvik-overlay>")
add_dependencies(overlay_bench overlay_recorder polanvik-overlay)
