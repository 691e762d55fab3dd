# Index queries: search, tags, properties, links, graph, backlinks, note facts,
# the document batches, and the index commands.
quill_module(index_queries
  SOURCES
    src/index_queries_search.cpp
    src/index_queries_links.cpp
    src/index_queries_props.cpp
    src/index_queries_batches.cpp
    src/commands/index_commands.cpp
  LIBS quill_index quill_vault quill_core)

quill_tests(index_queries
  tests/index_queries/search_test.cpp
  tests/index_queries/links_test.cpp
  tests/index_queries/batches_test.cpp
  tests/index_queries/commands_test.cpp
  LIBS quill_index_queries)
