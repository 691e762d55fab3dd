quill_module(clipboard SOURCES src/clipboard.cpp LIBS quill_core)
