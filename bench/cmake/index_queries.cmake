# Index query latency on generated vaults, next to rg.
add_executable(index_queries_bench ${CMAKE_SOURCE_DIR}/bench/index_queries_bench.cpp ${CMAKE_SOURCE_DIR}/bench/vault_gen.cpp)
target_include_directories(index_queries_bench PRIVATE ${CMAKE_SOURCE_DIR}/bench)
target_link_libraries(index_queries_bench PRIVATE quill_index_queries)
