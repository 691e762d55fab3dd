# The vault index: database and schema, note indexing, rebuild, link
# resolution, upkeep, note id changes and the document-state tables.
quill_module(index
  SOURCES
    src/index_schema.cpp
    src/index_note.cpp
    src/index_links.cpp
    src/index_rebuild.cpp
    src/index_docstate.cpp
  LIBS quill_base quill_parse)

# The path rules and file primitives come from quill_vault, whose module file
# is read after this one.
function(quill_index_link_vault)
  if(TARGET quill_vault)
    target_link_libraries(quill_index PUBLIC quill_vault)
  else()
    add_library(quill_index_vault_rules STATIC src/vault.cpp src/note_files.cpp)
    target_include_directories(quill_index_vault_rules PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(quill_index_vault_rules PUBLIC quill_base)
    target_link_libraries(quill_index PUBLIC quill_index_vault_rules)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL quill_index_link_vault)

quill_tests(index
  tests/index/schema_test.cpp
  LIBS quill_index)
