# The deterministic vault generator (shared by the benchmarks) and the index benchmarks.
if(NOT TARGET quill_bench_vault_gen)
  add_library(quill_bench_vault_gen STATIC ${CMAKE_SOURCE_DIR}/bench/vault_gen.cpp)
  target_include_directories(quill_bench_vault_gen PUBLIC ${CMAKE_SOURCE_DIR}/bench)
endif()
add_executable(index_bench ${CMAKE_SOURCE_DIR}/bench/index_bench.cpp)
target_link_libraries(index_bench PRIVATE quill_index quill_bench_vault_gen)
