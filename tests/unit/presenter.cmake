polanvik_unit_test(presenter_null_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/presenter_null_test.cpp
  LIBS polanvik_presenter)

# These tests start processes named "Keynote", "PowerPoint" and "wpsoffice" that
# `pgrep` sees machine-wide: they hold the lock "presentation_apps" so that no
# two such tests run at once. Tests elsewhere that start stand-ins take it too.
add_executable(presenter_apps_test
  ${CMAKE_CURRENT_LIST_DIR}/presenter_scripted_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/presenter_scripted_pictures_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/presenter_keyboard_test.cpp)
target_link_libraries(presenter_apps_test PRIVATE polanvik_presenter nlohmann_json::nlohmann_json
                                                  GTest::gtest GTest::gmock GTest::gtest_main)
target_compile_definitions(presenter_apps_test PRIVATE POLANVIK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
gtest_discover_tests(presenter_apps_test DISCOVERY_TIMEOUT 60
                     PROPERTIES TIMEOUT 300 RESOURCE_LOCK presentation_apps)

# The Impress presenter against a stand-in helper; its stand-in office is a
# process named soffice.bin, which other tests' probes would see.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_executable(presenter_uno_test ${CMAKE_CURRENT_LIST_DIR}/presenter_uno_test.cpp)
  target_link_libraries(presenter_uno_test PRIVATE polanvik_presenter GTest::gtest GTest::gtest_main)
  target_compile_definitions(presenter_uno_test PRIVATE POLANVIK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(presenter_uno_test DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 120 RESOURCE_LOCK presentation_apps)
endif()
