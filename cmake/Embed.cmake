# kv_embed(target namespace files...) builds a static library that carries each
# file's bytes (through the assembler's .incbin, so large files cost no compile
# time) and a header embedded/<namespace>_embedded.h declaring, per file,
#   std::string_view <Name>();   (Name from the file name in CamelCase with a k)
# Changing a file re-assembles it.
function(kv_embed target ns)
  set(out_dir ${CMAKE_BINARY_DIR}/embedded)
  set(header ${out_dir}/embedded/${ns}_embedded.h)
  set(source ${out_dir}/${ns}_embedded.cpp)
  add_custom_command(
    OUTPUT ${header} ${source}
    COMMAND ${CMAKE_COMMAND} -DHEADER=${header} -DSOURCE=${source} -DNS=${ns} "-DFILES=${ARGN}"
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedGen.cmake
    DEPENDS ${ARGN} ${PROJECT_SOURCE_DIR}/cmake/EmbedGen.cmake
    VERBATIM)
  add_library(${target} STATIC ${source} ${header})
  target_include_directories(${target} PUBLIC ${out_dir})
  # The assembler reads the files; make the object depend on them.
  set_source_files_properties(${source} PROPERTIES OBJECT_DEPENDS "${ARGN}")
endfunction()
