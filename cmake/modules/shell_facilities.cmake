# Display-free pieces of the desktop shell, shared by both hosts.
if(NOT TARGET PkgConfig::GIO_UNIX)
  pkg_check_modules(GIO_UNIX REQUIRED IMPORTED_TARGET gio-unix-2.0)
endif()
quill_module(shell_facilities
  SOURCES
    src/shell/window_size.cpp
    src/shell/single_instance.cpp
    src/shell/url_scheme.cpp
  LIBS quill_base PkgConfig::GIO_UNIX)
