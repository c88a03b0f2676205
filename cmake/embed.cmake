# polanvik_embed(<target> <symbol> <file> [DEPENDS <tgt>])
# Turns a file into a C++ source defining
#   extern const unsigned char <symbol>[]; extern const std::size_t <symbol>Size;
# inside namespace polanvik::embedded, and adds that source to <target>.
function(polanvik_embed target symbol file)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DSYMBOL=${symbol}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
    DEPENDS ${file} ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake ${ARG_DEPENDS}
    COMMENT "Embedding ${symbol}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
