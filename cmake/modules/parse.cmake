# Note parsing: front matter (libyaml), titles, tags and wikilinks (RE2).
if(NOT TARGET PkgConfig::YAML)
  pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
endif()

quill_module(parse SOURCES src/parse.cpp LIBS quill_base PkgConfig::RE2 PkgConfig::YAML)
quill_tests(parse tests/parse/parse_test.cpp tests/parse/code_mask_test.cpp LIBS quill_parse)

# libFuzzer targets, only with clang and -DQUILL_FUZZ=ON.
if(QUILL_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Coverage and sanitizers inside the parser too, not only the harness.
  target_compile_options(quill_parse PRIVATE -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
  foreach(target fuzz_front_matter fuzz_yaml)
    add_executable(${target} tests/fuzz/${target}.cpp)
    target_link_libraries(${target} PRIVATE quill_parse)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  endforeach()
  add_custom_target(fuzz_parse DEPENDS fuzz_front_matter fuzz_yaml)
endif()
