polanvik_unit_test(config_test SOURCES config_test.cpp LIBS polanvik_config)
