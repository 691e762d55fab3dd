add_executable(parse_bench ${CMAKE_SOURCE_DIR}/bench/parse_bench.cpp)
target_link_libraries(parse_bench PRIVATE quill_parse benchmark::benchmark)
