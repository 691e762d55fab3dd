quill_module(binary_ipc SOURCES src/binary_ipc.cpp LIBS quill_core)
quill_tests(binary_ipc tests/binary_ipc/binary_ipc_test.cpp LIBS quill_binary_ipc)
