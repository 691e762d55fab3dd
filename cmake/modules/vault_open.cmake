# Opening a vault: the session, the opening step, the index thread, the vault
# watcher and the extraction worker, and their commands.
quill_module(vault_open
  SOURCES
    src/platform/linux/inotify_watcher.cpp
    src/watcher.cpp
    src/extract_worker.cpp
    src/vault_open.cpp
    src/commands/vault_open_commands.cpp
  LIBS quill_base quill_index)

# The path rules, settings and extraction live in modules whose files may be
# read after this one.
function(quill_vault_open_link_deps)
  foreach(dep quill_vault quill_extract)
    if(TARGET ${dep})
      target_link_libraries(quill_vault_open PUBLIC ${dep})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL quill_vault_open_link_deps)

quill_tests(vault_open
  tests/vault_open/inotify_watcher_test.cpp
  tests/vault_open/debounce_cadence_test.cpp
  tests/vault_open/vault_open_test.cpp
  tests/vault_open/watch_batch_test.cpp
  LIBS quill_vault_open)
