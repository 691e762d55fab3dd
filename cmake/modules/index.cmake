# The vault index: database and schema, note indexing, rebuild, link
# resolution, upkeep, note id changes and the document-state tables.
quill_module(index
  SOURCES
    src/index_schema.cpp
    src/index_note.cpp
    src/index_links.cpp
    src/index_rebuild.cpp
    src/index_docstate.cpp
  LIBS quill_base quill_parse quill_vault quill_extract)

quill_tests(index
  tests/index/schema_test.cpp
  tests/index/note_test.cpp
  tests/index/rebuild_test.cpp
  tests/index/links_test.cpp
  tests/index/upkeep_test.cpp
  tests/index/docstate_test.cpp
  LIBS quill_index)
