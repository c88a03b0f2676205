polanvik_unit_test(http_test SOURCES http_test.cpp LIBS polanvik_http)
