# Extraction time and peak memory on generated 20 MiB workbooks.
add_executable(extract_bench ${CMAKE_SOURCE_DIR}/bench/extract_bench.cpp ${CMAKE_SOURCE_DIR}/tests/support/zip_builder.cpp)
target_include_directories(extract_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(extract_bench PRIVATE quill_extract ZLIB::ZLIB)
