polanvik_unit_test(cloudrelay_client_test
  SOURCES cloudrelay_client_test.cpp
  LIBS polanvik_cloudrelay)
target_include_directories(cloudrelay_client_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/relay)
