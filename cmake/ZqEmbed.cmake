# zq_embed_files(TARGET target NAME table COMPRESSED TYPE:file... PLAIN TYPE:file...)
# Builds the table zq_embedded::<table> (platform::EmbeddedFileTable, declared in
# the generated header "<table>.h") into target: first the COMPRESSED files as
# LZMA "alone" streams, then the PLAIN files as they are, each list in the order
# given. TYPE is the entry's group (e.g. INBIN); the entry's name is the file
# name. Relative paths are taken from the calling folder. target must link
# zqplatform to unpack the entries.
function(zq_embed_files)
  cmake_parse_arguments(A "" "TARGET;NAME" "COMPRESSED;PLAIN" ${ARGN})
  if(NOT A_TARGET OR NOT A_NAME)
    message(FATAL_ERROR "zq_embed_files: TARGET and NAME are required")
  endif()
  set(entries)
  set(files)
  foreach(kind IN ITEMS COMPRESSED PLAIN)
    string(TOLOWER ${kind} word)
    foreach(item IN LISTS A_${kind})
      if(NOT item MATCHES "^([A-Za-z0-9_]+):(.+)$")
        message(FATAL_ERROR "zq_embed_files: '${item}' is not TYPE:file")
      endif()
      set(type ${CMAKE_MATCH_1})
      get_filename_component(path "${CMAKE_MATCH_2}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      list(APPEND entries "${word}:${type}:${path}")
      list(APPEND files "${path}")
    endforeach()
  endforeach()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/embedded_${A_TARGET})
  set(source ${dir}/${A_NAME}.cpp)
  set(header ${dir}/${A_NAME}.h)
  add_custom_command(
    OUTPUT ${source} ${header}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND zq_lzma_pack --table ${A_NAME} --source ${source} --header ${header} ${entries}
    DEPENDS zq_lzma_pack ${files}
    COMMENT "Embedding ${A_NAME} into ${A_TARGET}"
    VERBATIM)
  target_sources(${A_TARGET} PRIVATE ${source} ${header})
  target_include_directories(${A_TARGET} PRIVATE ${dir})
endfunction()
