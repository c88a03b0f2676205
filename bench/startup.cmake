add_executable(startup_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/startup_bench.cpp)
target_compile_definitions(startup_bench PRIVATE POLANVIK_BINARY="$<TARGET_FILE:polanvik>")
add_dependencies(startup_bench polanvik)
