# Built-in web assets: turns a folder of files into a C++ source, at build
# time, with the generator program `quilo_embed_assets` (app/config/tools).
#
# quilo_embed_assets(<out-var> FOLDER <dir> FUNCTION <name>): generates a source
# that defines `QuiloRuzorur::BuiltInAssets <name>()` over the compressed files
# of <dir>, and stores its path in <out-var>.
function(quilo_embed_assets out_var)
  cmake_parse_arguments(ARG "" "FOLDER;FUNCTION" "" ${ARGN})
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS "${ARG_FOLDER}/*")
  set(output "${CMAKE_CURRENT_BINARY_DIR}/${ARG_FUNCTION}.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND quilo_embed_assets "${ARG_FOLDER}" "${output}" "${ARG_FUNCTION}"
    DEPENDS quilo_embed_assets ${inputs}
    COMMENT "Embedding the files of ${ARG_FOLDER}"
    VERBATIM)
  set(${out_var} "${output}" PARENT_SCOPE)
endfunction()
