# The shell parts both hosts share (asset table, application configuration,
# command bridge), the headless host and the program.
if(NOT TARGET PkgConfig::BROTLI)
  pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
endif()

# Build-time embedder: compresses every file of web/dist into one blob and
# writes the table that indexes it.
add_executable(quill_embed_assets tools/embed_assets.cpp)
target_link_libraries(quill_embed_assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)
target_compile_features(quill_embed_assets PRIVATE cxx_std_20)

set(QUILL_WEB_DIST ${CMAKE_SOURCE_DIR}/web/dist CACHE PATH "The built front end that is embedded")
set(QUILL_ASSET_GEN ${CMAKE_BINARY_DIR}/generated/assets)
file(GLOB_RECURSE QUILL_WEB_FILES CONFIGURE_DEPENDS ${QUILL_WEB_DIST}/*)
# Rewritten only when the set of files changes, so a changed set re-embeds
# even when the files themselves are older than the last table.
file(CONFIGURE OUTPUT ${QUILL_ASSET_GEN}/asset_files.txt CONTENT "${QUILL_WEB_FILES}")
add_custom_command(
  OUTPUT ${QUILL_ASSET_GEN}/asset_table.cpp ${QUILL_ASSET_GEN}/assets.br
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QUILL_ASSET_GEN}
  COMMAND quill_embed_assets ${QUILL_WEB_DIST} ${QUILL_ASSET_GEN}
  DEPENDS quill_embed_assets ${QUILL_WEB_FILES} ${QUILL_ASSET_GEN}/asset_files.txt
  COMMENT "Embedding the front end"
  VERBATIM)
set_source_files_properties(${QUILL_ASSET_GEN}/asset_table.cpp PROPERTIES
  OBJECT_DEPENDS ${QUILL_ASSET_GEN}/assets.br)

# The bridge's page script becomes a string in the program.
set(QUILL_BRIDGE_JS ${CMAKE_SOURCE_DIR}/src/shell/bridge_page.js)
add_custom_command(
  OUTPUT ${QUILL_ASSET_GEN}/bridge_page_script.cpp
  COMMAND ${CMAKE_COMMAND} -DIN=${QUILL_BRIDGE_JS} -DOUT=${QUILL_ASSET_GEN}/bridge_page_script.cpp
          -P ${CMAKE_SOURCE_DIR}/tools/embed_text.cmake
  DEPENDS ${QUILL_BRIDGE_JS} ${CMAKE_SOURCE_DIR}/tools/embed_text.cmake
  VERBATIM)

quill_module(shell
  SOURCES
    src/shell/assets.cpp
    src/shell/app_config.cpp
    src/shell/bridge.cpp
    src/shell/vault_files.cpp
    src/shell/opener.cpp
    ${QUILL_ASSET_GEN}/asset_table.cpp
    ${QUILL_ASSET_GEN}/bridge_page_script.cpp
  LIBS quill_core PkgConfig::BROTLI)

quill_tests(shell
  tests/shell/assets_test.cpp
  tests/shell/app_config_test.cpp
  tests/shell/bridge_test.cpp
  tests/shell/vault_files_test.cpp
  tests/shell/opener_test.cpp
  LIBS quill_shell desktop PkgConfig::BROTLI)

if(QUILL_BUILD_SHELL)
  if(NOT TARGET PkgConfig::SOUP3)
    pkg_check_modules(SOUP3 REQUIRED IMPORTED_TARGET libsoup-3.0 glib-2.0 gio-2.0)
  endif()
  # Not a registered module: only the program links the hosts.
  add_library(quill_shell_headless STATIC src/shell/headless/headless_host.cpp)
  target_include_directories(quill_shell_headless PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(quill_shell_headless PUBLIC desktop quill_shell PkgConfig::SOUP3)

  add_executable(orla-quill src/main.cpp)
  target_link_libraries(orla-quill PRIVATE quill_shell_headless desktop)

  # The desktop host's module is read after this file; link it once every
  # module file has been read.
  function(quill_link_desktop_host)
    if(TARGET quill_shell_gtk)
      target_link_libraries(orla-quill PRIVATE quill_shell_gtk)
      target_compile_definitions(orla-quill PRIVATE QUILL_HAVE_GTK_HOST=1)
    endif()
  endfunction()
  cmake_language(DEFER CALL quill_link_desktop_host)
endif()
