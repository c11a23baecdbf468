# Writes the bytes of INPUT as a C++ array (ostrany::ICON_PNG) into OUTPUT.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT} "// Generated from ${INPUT}.\n#include <cstddef>\n#include <cstdint>\n"
  "namespace ostrany {\nextern const uint8_t ICON_PNG[] = {\n${bytes}};\n"
  "extern const size_t ICON_PNG_SIZE = ${size};\n}  // namespace ostrany\n")
