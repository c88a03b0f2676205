polanvik_unit_test(trust_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/trust_test.cpp
  LIBS polanvik_cloudrelay polanvik_update OpenSSL::Crypto)
target_include_directories(trust_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/relay)
