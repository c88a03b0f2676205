# polanvik_wayland_protocol(<out_var> <gen_dir> <xml>...): runs wayland-scanner
# on each protocol description into <gen_dir> and appends the generated client
# header and glue code to <out_var>.
function(polanvik_wayland_protocol out gen)
  set(sources ${${out}})
  foreach(xml ${ARGN})
    get_filename_component(name ${xml} NAME_WE)
    add_custom_command(
      OUTPUT ${gen}/${name}-client-protocol.h ${gen}/${name}-protocol.c
      COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
      COMMAND ${WAYLAND_SCANNER} client-header ${xml} ${gen}/${name}-client-protocol.h
      COMMAND ${WAYLAND_SCANNER} private-code ${xml} ${gen}/${name}-protocol.c
      DEPENDS ${xml} VERBATIM)
    list(APPEND sources ${gen}/${name}-protocol.c ${gen}/${name}-client-protocol.h)
  endforeach()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()
