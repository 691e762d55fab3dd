# Opening a generated vault, change latency and bulk copies into an open vault.
if(NOT TARGET quill_bench_vault_gen)
  add_library(quill_bench_vault_gen STATIC ${CMAKE_SOURCE_DIR}/bench/vault_gen.cpp)
  target_include_directories(quill_bench_vault_gen PUBLIC ${CMAKE_SOURCE_DIR}/bench)
endif()
add_executable(vault_open_bench ${CMAKE_SOURCE_DIR}/bench/vault_open_bench.cpp)
target_link_libraries(vault_open_bench PRIVATE quill_vault_open quill_bench_vault_gen)
