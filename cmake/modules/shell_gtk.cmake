# The GTK + WebKitGTK host of the desktop app, and the shell's unit tables of
# the pieces it shares with the headless host.
set(QUILL_SHELL_GTK_TESTS
  tests/shell/window_size_test.cpp
  tests/shell/single_instance_test.cpp
  tests/shell/clipboard_test.cpp
  tests/shell/setup_test.cpp)
if(TARGET test_shell)
  target_sources(test_shell PRIVATE ${QUILL_SHELL_GTK_TESTS})
  target_link_libraries(test_shell PRIVATE desktop quill_shell_facilities quill_clipboard)
else()
  quill_tests(shell_gtk ${QUILL_SHELL_GTK_TESTS} LIBS desktop)
endif()
