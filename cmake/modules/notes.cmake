# Notes, folders and trash: note and path commands, the vault trash and its
# recovery copies, the folder tree, import and export, outside files and
# dialogs, deleting and resetting vault folders, and the freedesktop Trash.
find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::GIO)
  pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
endif()

quill_module(notes
  SOURCES
    src/notes.cpp
    src/trash.cpp
    src/tree.cpp
    src/import_export.cpp
    src/vault_delete.cpp
    src/platform/linux/recycle_bin.cpp
    src/commands/note_commands.cpp
  LIBS quill_base quill_core quill_vault quill_index quill_vault_open PkgConfig::GIO)

quill_tests(notes
  tests/notes/notes_test.cpp
  tests/notes/trash_test.cpp
  tests/notes/tree_import_test.cpp
  tests/notes/vault_delete_test.cpp
  tests/notes/flow_test.cpp
  LIBS quill_notes)
