# cmake -DIN=file -DOUT=file.cpp [-DHEADER=h -DNAMESPACE=ns -DFUNCTION=f] -P embed_text.cmake:
# a text file as a string constant (by default the bridge page script).
if(NOT HEADER)
  set(HEADER shell/bridge.h)
  set(NAMESPACE desktop::shell)
  set(FUNCTION bridge_page_script)
endif()
file(READ ${IN} text HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${text}")
file(WRITE ${OUT} "#include <string_view>\n#include \"${HEADER}\"\n"
  "namespace ${NAMESPACE} {\nnamespace {\nconst char kScript[] = {${bytes} 0};\n}\n"
  "std::string_view ${FUNCTION}() { return {kScript, sizeof(kScript) - 1}; }\n}\n")
