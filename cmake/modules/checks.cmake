# Vault checks and statistics: the vault walker, the name, path and
# front-matter rules, the checks report, the statistics report and their
# commands.
quill_module(checks
  SOURCES
    src/vault_walk.cpp
    src/checks.cpp
    src/stats.cpp
    src/commands/checks_commands.cpp
  LIBS quill_base quill_core quill_vault quill_index quill_parse quill_notes)

quill_tests(checks
  tests/checks/rules_test.cpp
  tests/checks/report_test.cpp
  LIBS quill_checks)
