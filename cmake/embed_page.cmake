# Turns the page template into a C++ source holding it as one string_view.
file(READ "${INPUT}" content HEX)
string(LENGTH "${content}" hexLength)
math(EXPR byteCount "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from src/web/terminal.html at build time. Do not edit.\n"
  "#include <string_view>\n"
  "namespace tesslin {\n"
  "namespace { constexpr char pageBytes[] = {${bytes} '\\0'}; }\n"
  "extern const std::string_view terminalPageTemplate{pageBytes, ${byteCount}};\n"
  "}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
