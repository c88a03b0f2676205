# Local API benchmarks: scripts run against the built program (wrk, nginx and
# Chromium come from the system).
add_custom_target(bench_api_status
  COMMAND ${CMAKE_COMMAND} -E env POLANVIK_BIN=$<TARGET_FILE:polanvik>
          bash ${CMAKE_CURRENT_LIST_DIR}/api_status_bench.sh
  DEPENDS polanvik
  USES_TERMINAL)
add_custom_target(bench_api_page_load
  COMMAND ${CMAKE_COMMAND} -E env POLANVIK_BIN=$<TARGET_FILE:polanvik>
          node ${CMAKE_CURRENT_LIST_DIR}/api_page_load_bench.mjs
  DEPENDS polanvik
  USES_TERMINAL)
