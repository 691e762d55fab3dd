# Note file primitives: hashing and the guarded note write.
add_executable(vault_bench ${CMAKE_SOURCE_DIR}/bench/vault_bench.cpp)
target_link_libraries(vault_bench PRIVATE quill_vault benchmark::benchmark benchmark::benchmark_main)
