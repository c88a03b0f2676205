add_executable(overlay_recorder ${CMAKE_SOURCE_DIR}/tests/support/overlay_recorder.cpp)

set(overlay_test_sources overlay_controller_test.cpp)
set(overlay_test_libs polanvik_overlay)
if(TARGET polanvik_overlay_reader)
  list(APPEND overlay_test_sources overlay_reader_test.cpp overlay_monitors_test.cpp)
  list(APPEND overlay_test_libs polanvik_overlay_reader)
endif()
if(TARGET polanvik_overlay_wait)
  list(APPEND overlay_test_sources overlay_wait_test.cpp)
  list(APPEND overlay_test_libs polanvik_overlay_wait)
endif()
polanvik_unit_test(overlay_test SOURCES ${overlay_test_sources} LIBS ${overlay_test_libs})
target_compile_definitions(overlay_test PRIVATE OVERLAY_RECORDER="$<TARGET_FILE:overlay_recorder>")
add_dependencies(overlay_test overlay_recorder)

# The stand-in window of the Wayland suites (tests/e2e/wayland_*).
pkg_check_modules(XKBCOMMON IMPORTED_TARGET xkbcommon)
if(TARGET polanvik_wayland_protocols AND XKBCOMMON_FOUND)
  add_executable(wayland_recorder ${CMAKE_SOURCE_DIR}/tests/support/wayland_recorder.c)
  target_link_libraries(wayland_recorder PRIVATE polanvik_wayland_protocols PkgConfig::XKBCOMMON)

  # Its pointer: headless sway has no input devices of its own.
  set(xml ${CMAKE_SOURCE_DIR}/tests/support/wayland/wlr-virtual-pointer-unstable-v1.xml)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/wayland)
  add_custom_command(
    OUTPUT ${gen}/wlr-virtual-pointer-unstable-v1-client-protocol.h ${gen}/wlr-virtual-pointer-unstable-v1-protocol.c
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
    COMMAND ${WAYLAND_SCANNER} client-header ${xml} ${gen}/wlr-virtual-pointer-unstable-v1-client-protocol.h
    COMMAND ${WAYLAND_SCANNER} private-code ${xml} ${gen}/wlr-virtual-pointer-unstable-v1-protocol.c
    DEPENDS ${xml} VERBATIM)
  add_executable(wayland_pointer ${CMAKE_SOURCE_DIR}/tests/support/wayland_pointer.c
                                 ${gen}/wlr-virtual-pointer-unstable-v1-protocol.c)
  target_include_directories(wayland_pointer PRIVATE ${gen})
  target_link_libraries(wayland_pointer PRIVATE polanvik_wayland_protocols)
endif()
