add_executable(presenter_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/presenter_bench.cpp)
target_link_libraries(presenter_bench PRIVATE polanvik_presenter)
target_compile_definitions(presenter_bench PRIVATE POLANVIK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
