polanvik_unit_test(util_test SOURCES util_test.cpp LIBS polanvik_util)
