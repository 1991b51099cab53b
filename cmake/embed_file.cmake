# Turns one file into a C++ source that holds its bytes: `const char SYMBOL[]` (with a NUL after
# them) and `const std::size_t SYMBOL_size` in namespace NAMESPACE. Written as string literals of
# \xNN escapes: large files (megabytes of script) compile in a second that way, where a brace
# list of characters takes far longer.
# Usage: cmake -DINPUT=<file> -DOUTPUT=<cpp> -DSYMBOL=<name> -DNAMESPACE=<ns> -P embed_file.cmake
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _hex_len)
math(EXPR _size "${_hex_len} / 2")
string(REPEAT "[0-9a-f]" 128 _line)
string(REGEX REPLACE "(${_line})" "\\1\"\n\"" _hex "${_hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" _escaped "${_hex}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <cstddef>\n"
  "namespace ${NAMESPACE} {\n"
  "extern const char ${SYMBOL}[];\n"
  "extern const std::size_t ${SYMBOL}_size;\n"
  "const char ${SYMBOL}[] =\n\"${_escaped}\";\n"
  "const std::size_t ${SYMBOL}_size = ${_size};\n"
  "}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
