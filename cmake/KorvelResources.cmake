# Embeds every file under resources/ into a generated C++ source, read back by name
# through LoadResourceText (platform/Resources.h).
function(korvel_embed_resources out_var)
  file(GLOB_RECURSE _res CONFIGURE_DEPENDS LIST_DIRECTORIES false
       RELATIVE ${CMAKE_SOURCE_DIR}/resources ${CMAKE_SOURCE_DIR}/resources/*)
  list(SORT _res)
  set(_abs "")
  foreach(r ${_res})
    list(APPEND _abs ${CMAKE_SOURCE_DIR}/resources/${r})
  endforeach()
  set(_out ${CMAKE_BINARY_DIR}/generated/EmbeddedResources.cpp)
  string(REPLACE ";" "|" _list "${_res}")
  add_custom_command(
    OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -DRES_DIR=${CMAKE_SOURCE_DIR}/resources "-DRES_LIST=${_list}"
            -DOUT=${_out} -P ${CMAKE_SOURCE_DIR}/cmake/EmbedResources.cmake
    DEPENDS ${_abs} ${CMAKE_SOURCE_DIR}/cmake/EmbedResources.cmake
    COMMENT "Embedding resources"
    VERBATIM)
  set(${out_var} ${_out} PARENT_SCOPE)
endfunction()
