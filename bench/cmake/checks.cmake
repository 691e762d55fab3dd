# Both vault reports on generated vaults: run time and index-lock hold.
if(NOT TARGET quill_bench_vault_gen)
  add_library(quill_bench_vault_gen STATIC ${CMAKE_SOURCE_DIR}/bench/vault_gen.cpp)
  target_include_directories(quill_bench_vault_gen PUBLIC ${CMAKE_SOURCE_DIR}/bench)
endif()
add_executable(checks_bench ${CMAKE_SOURCE_DIR}/bench/checks_bench.cpp)
target_link_libraries(checks_bench PRIVATE quill_checks quill_bench_vault_gen)
