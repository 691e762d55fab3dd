# Opening a vault: the session, the opening step, the index thread, the vault
# watcher and the extraction worker, and their commands.
quill_module(vault_open
  SOURCES
    src/platform/linux/inotify_watcher.cpp
  LIBS quill_base)

quill_tests(vault_open
  tests/vault_open/inotify_watcher_test.cpp
  LIBS quill_vault_open)
