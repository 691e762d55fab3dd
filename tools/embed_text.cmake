# cmake -DIN=file -DOUT=file.cpp -P embed_text.cmake: the bridge page script as
# a string constant.
file(READ ${IN} text HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${text}")
file(WRITE ${OUT} "#include <string_view>\n#include \"shell/bridge.h\"\n"
  "namespace desktop::shell {\nnamespace {\nconst char kScript[] = {${bytes} 0};\n}\n"
  "std::string_view bridge_page_script() { return {kScript, sizeof(kScript) - 1}; }\n}\n")
