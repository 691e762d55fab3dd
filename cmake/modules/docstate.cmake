# Document state and binary files: update log, snapshots, state vectors,
# document batches, disk bases, binary files and listings, attachment
# transfers over the shared HTTP client, and their commands.
find_package(CURL REQUIRED)
quill_module(docstate
  SOURCES
    src/base/http_client.cpp
    src/binary_files.cpp
    src/docstate.cpp
    src/attachments.cpp
    src/commands/docstate_commands.cpp
  LIBS quill_base quill_core quill_vault quill_index quill_index_queries quill_binary_ipc
       quill_notes CURL::libcurl)

# The loopback stand-in of the transfer tests.
find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::HTTPLIB)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()

quill_tests(docstate
  tests/docstate/docstate_test.cpp
  tests/docstate/binary_files_test.cpp
  tests/docstate/transfer_test.cpp
  LIBS quill_docstate PkgConfig::HTTPLIB)
