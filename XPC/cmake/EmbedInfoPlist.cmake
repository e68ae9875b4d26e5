# Writes OUTPUT, a C++ source holding the bytes of INPUT as the embedded information list.
file(READ ${INPUT} content HEX)
string(LENGTH "${content}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
file(WRITE ${OUTPUT}
  "// Generated from ${INPUT}; do not edit.\n"
  "extern \"C\" {\n"
  "extern const char zvxpc_embedded_info_plist[];\n"
  "extern const unsigned long zvxpc_embedded_info_plist_size;\n"
  "const char zvxpc_embedded_info_plist[] = {${bytes} 0};\n"
  "const unsigned long zvxpc_embedded_info_plist_size = ${size};\n"
  "}\n")
