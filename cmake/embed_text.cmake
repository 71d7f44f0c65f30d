# tarn_embed_text(): a target's generated source with one function per text file, written by
# embed_text_file.cmake at build time (again only when a text or the script changes).
#   tarn_embed_text(<target> <generated file name> INPUTS <files> FUNCTIONS <names> HEADER <h>
#                   NAMESPACE <ns> COMMENT <text> [FROM <text>] [DELIMITER <d>] [VENDOR_HOST <url>])
function(tarn_embed_text target name)
  cmake_parse_arguments(PARSE_ARGV 2 E "" "HEADER;NAMESPACE;COMMENT;FROM;DELIMITER;VENDOR_HOST" "INPUTS;FUNCTIONS")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/${name})
  list(JOIN E_INPUTS "$<SEMICOLON>" inputs)
  list(JOIN E_FUNCTIONS "$<SEMICOLON>" functions)
  set(optional "")
  foreach(key FROM DELIMITER VENDOR_HOST)
    if(DEFINED E_${key})
      list(APPEND optional "-D${key}=${E_${key}}")
    endif()
  endforeach()
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DIN=${inputs} -DFUNCTION=${functions} ${optional}
      -DHEADER=${E_HEADER} -DNAMESPACE=${E_NAMESPACE} -P ${CMAKE_SOURCE_DIR}/cmake/embed_text_file.cmake
    DEPENDS ${E_INPUTS} ${CMAKE_SOURCE_DIR}/cmake/embed_text_file.cmake
    COMMENT "${E_COMMENT}" VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
