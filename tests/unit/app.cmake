polanvik_unit_test(app_test SOURCES app_banner_test.cpp LIBS polanvik_app)
