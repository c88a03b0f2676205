polanvik_unit_test(presenter_null_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/presenter_null_test.cpp
  LIBS polanvik_presenter)
