polanvik_unit_test(stage_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/stage_test.cpp LIBS polanvik_stage)
