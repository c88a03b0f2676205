polanvik_unit_test(display_test
  SOURCES display_qr_test.cpp display_assets_test.cpp display_page_test.cpp
  LIBS polanvik_display PNG::PNG OpenSSL::Crypto)

# Writes the served page and pictures to a folder for the browser tests of the page.
add_executable(page_server_assets ${CMAKE_SOURCE_DIR}/tests/support/page_server_assets.cpp)
target_link_libraries(page_server_assets PRIVATE polanvik_display)
