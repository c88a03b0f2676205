# Read by cpack: the overlay program travels inside polanvik, where
# dpkg-shlibdeps cannot see it. Its libraries that polanvik does not already
# pull in are added to Depends; CPack adds polanvik's own.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(scratch "${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/overlay-shlibdeps")
file(MAKE_DIRECTORY "${scratch}/debian")
file(WRITE "${scratch}/debian/control" "Source: polanvik\n\nPackage: polanvik\nArchitecture: any\n")

function(shlibdeps out)
  execute_process(COMMAND dpkg-shlibdeps -O ${ARGN} WORKING_DIRECTORY "${scratch}"
                  OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT text MATCHES "shlibs:Depends=([^\n]*)")
    message(FATAL_ERROR "dpkg-shlibdeps ${ARGN} failed: ${err}")
  endif()
  string(REPLACE ", " ";" list "${CMAKE_MATCH_1}")
  set(${out} "${list}" PARENT_SCOPE)
endfunction()

shlibdeps(own "${POLANVIK_BINARY}")
shlibdeps(both "${POLANVIK_BINARY}" "${POLANVIK_OVERLAY_BINARY}")
file(REMOVE_RECURSE "${scratch}")
list(REMOVE_ITEM both ${own})
if(both)
  string(JOIN ", " extra ${both})
  if(CPACK_DEBIAN_POLANVIK_PACKAGE_DEPENDS)
    set(CPACK_DEBIAN_POLANVIK_PACKAGE_DEPENDS "${CPACK_DEBIAN_POLANVIK_PACKAGE_DEPENDS}, ${extra}")
  else()
    set(CPACK_DEBIAN_POLANVIK_PACKAGE_DEPENDS "${extra}")
  endif()
endif()
