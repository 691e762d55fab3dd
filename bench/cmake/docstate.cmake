# Document-state benchmarks: state loading, bootstrap batches, binary listings.
if(NOT TARGET quill_bench_vault_gen)
  add_library(quill_bench_vault_gen STATIC ${CMAKE_SOURCE_DIR}/bench/vault_gen.cpp)
  target_include_directories(quill_bench_vault_gen PUBLIC ${CMAKE_SOURCE_DIR}/bench)
endif()
add_executable(docstate_bench ${CMAKE_SOURCE_DIR}/bench/docstate_bench.cpp)
target_link_libraries(docstate_bench PRIVATE quill_docstate quill_bench_vault_gen)
