# The GTK + WebKitGTK host of the desktop app, and the shell's unit tables of
# the pieces it shares with the headless host.
set(QUILL_SHELL_GTK_TESTS
  tests/shell/window_size_test.cpp
  tests/shell/single_instance_test.cpp
  tests/shell/clipboard_test.cpp
  tests/shell/setup_test.cpp
  tests/shell/url_scheme_test.cpp)
if(TARGET test_shell)
  target_sources(test_shell PRIVATE ${QUILL_SHELL_GTK_TESTS})
  target_link_libraries(test_shell PRIVATE desktop quill_shell_facilities quill_clipboard)
else()
  quill_tests(shell_gtk ${QUILL_SHELL_GTK_TESTS} LIBS desktop)
endif()

if(QUILL_BUILD_SHELL)
  if(NOT TARGET PkgConfig::WEBKITGTK)
    pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0 gio-unix-2.0 libsoup-3.0)
  endif()
  # Not a registered module: only the program links the hosts.
  add_library(quill_shell_gtk STATIC
    src/shell/gtk/gtk_host.cpp
    src/shell/gtk/gtk_schemes.cpp
    src/shell/gtk/gtk_dialogs.cpp
    src/shell/gtk/gtk_clipboard.cpp)
  target_include_directories(quill_shell_gtk PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(quill_shell_gtk PUBLIC desktop quill_shell quill_shell_facilities PkgConfig::WEBKITGTK)
endif()

# A manual check of the web platform inside the desktop window (not built by
# default): tools/webkit_probe/probe.cpp.
if(QUILL_BUILD_SHELL)
  add_executable(quill_webkit_probe EXCLUDE_FROM_ALL tools/webkit_probe/probe.cpp)
  target_link_libraries(quill_webkit_probe PRIVATE quill_shell_gtk PkgConfig::BROTLI)
endif()
