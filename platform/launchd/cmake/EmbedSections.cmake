# Writes OUTPUT, a C++ source that places the bytes of INFO and LAUNCHD in the executable's
# sections .orvelfs_info_plist and .orvelfs_launchd_plist.
function(section_bytes file variable)
  file(READ ${file} content HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
  set(${variable} "${bytes}" PARENT_SCOPE)
endfunction()
section_bytes(${INFO} info)
section_bytes(${LAUNCHD} launchd)
file(WRITE ${OUTPUT}
  "// Generated from ${INFO} and ${LAUNCHD}; do not edit.\n"
  "extern \"C\" {\n"
  "extern const char orvelfs_info_plist_section[];\n"
  "__attribute__((section(\".orvelfs_info_plist\"), used)) const char orvelfs_info_plist_section[] = {${info}};\n"
  "extern const char orvelfs_launchd_plist_section[];\n"
  "__attribute__((section(\".orvelfs_launchd_plist\"), used)) const char orvelfs_launchd_plist_section[] = {${launchd}};\n"
  "}\n")
