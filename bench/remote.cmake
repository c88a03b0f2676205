# The web remote benchmark (bench/remote_page_bench.mjs) drives headless
# Chromium against the built polanvik and against this server, which records
# the overlay's lines.
if(NOT TARGET overlay_recorder)
  add_executable(overlay_recorder EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/support/overlay_recorder.cpp)
endif()
add_executable(remote_bench_server EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/remote_bench_server.cpp)
target_link_libraries(remote_bench_server PRIVATE polanvik_app)
target_compile_definitions(remote_bench_server PRIVATE OVERLAY_RECORDER="$<TARGET_FILE:overlay_recorder>")
add_dependencies(remote_bench_server overlay_recorder)
