polanvik_unit_test(platform_process_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_process_test.cpp
  LIBS polanvik_platform)
polanvik_unit_test(platform_open_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_open_test.cpp
  LIBS polanvik_platform)
polanvik_unit_test(platform_session_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_session_test.cpp
  LIBS polanvik_platform)
polanvik_unit_test(platform_json_lines_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_json_lines_test.cpp
  LIBS polanvik_platform)
