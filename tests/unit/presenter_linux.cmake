if(NOT APPLE)
  # The stand-in presentation window of the X11 keyboard suite (tests/e2e/linux_keys*).
  add_executable(x11_keyrecorder ${CMAKE_SOURCE_DIR}/tests/support/x11_keyrecorder.c)
  target_link_libraries(x11_keyrecorder PRIVATE X11::X11)

  polanvik_unit_test(presenter_linux_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/presenter_linux_test.cpp
    LIBS polanvik_presenter)
endif()
