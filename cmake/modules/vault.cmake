# Vault path rules, note file primitives, settings, folder safety, the vault
# stamp and context files, and their commands.
quill_module(vault
  SOURCES
    src/vault.cpp
    src/note_files.cpp
    src/folder_safety.cpp
    src/settings.cpp
    src/commands/vault_commands.cpp
  LIBS quill_base quill_core)

quill_tests(vault
  tests/vault/path_rules_test.cpp
  tests/vault/note_files_test.cpp
  tests/vault/folder_safety_test.cpp
  tests/vault/settings_test.cpp
  tests/vault/stamp_test.cpp
  tests/vault/commands_test.cpp
  LIBS quill_vault)
if(TARGET test_vault)
  target_compile_definitions(test_vault PRIVATE VAULT_GOLDEN_DIR="${CMAKE_SOURCE_DIR}/tests/vault/golden")
endif()
