# Text files built into the executable: zentra_embed_text() turns a file of
# the source tree into a generated .cpp that defines one std::string_view
# holding its bytes, regenerated whenever the file changes. Run with -P, this
# same file is the generator.
if(CMAKE_SCRIPT_MODE_FILE)
  # -DINPUT=<file> -DSOURCE=<its name in the source tree> -DOUTPUT=<.cpp>
  # -DNAMESPACE=<ns> -DNAME=<identifier>
  set(delimiter "zentra_embed")
  file(READ ${INPUT} content)
  string(FIND "${content}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${INPUT} contains the raw-string delimiter )${delimiter}\"")
  endif()
  file(WRITE ${OUTPUT}.tmp
    "// Generated from ${SOURCE} by cmake/embed_text.cmake; do not edit.\n"
    "#include <string_view>\n\n"
    "namespace ${NAMESPACE} {\n"
    "extern const std::string_view ${NAME};\n"
    "const std::string_view ${NAME} = R\"${delimiter}(${content})${delimiter}\";\n"
    "}  // namespace ${NAMESPACE}\n")
  file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
  file(REMOVE ${OUTPUT}.tmp)
  return()
endif()

# zentra_embed_text(<target> <file under the source tree> <namespace> <name>):
# adds to <target> the definition `const std::string_view <namespace>::<name>`
# with the file's bytes; users declare it `extern const std::string_view <name>;`.
function(zentra_embed_text target file namespace name)
  set(input ${PROJECT_SOURCE_DIR}/${file})
  set(output ${PROJECT_BINARY_DIR}/generated/embedded/${name}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DSOURCE=${file} -DOUTPUT=${output} -DNAMESPACE=${namespace} -DNAME=${name}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
    DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
