# Text extraction of office documents and archives (zlib, expat).
if(NOT TARGET PkgConfig::EXPAT)
  pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
endif()
find_package(ZLIB REQUIRED)

quill_module(extract SOURCES src/extract.cpp LIBS quill_base quill_parse PkgConfig::EXPAT ZLIB::ZLIB)
quill_tests(extract
  tests/extract/extract_test.cpp
  tests/extract/zip_test.cpp
  tests/extract/xml_test.cpp
  tests/support/zip_builder.cpp
  LIBS quill_extract ZLIB::ZLIB)

# libFuzzer targets, only with clang and -DQUILL_FUZZ=ON.
if(QUILL_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Coverage and sanitizers inside the readers too, not only the harness.
  target_compile_options(quill_extract PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
  foreach(target fuzz_extract_zip fuzz_extract_xml)
    add_executable(${target} tests/fuzz/${target}.cpp)
    target_link_libraries(${target} PRIVATE quill_extract)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  endforeach()
  add_custom_target(fuzz_extract DEPENDS fuzz_extract_zip fuzz_extract_xml)
endif()
