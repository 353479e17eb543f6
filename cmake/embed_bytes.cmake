# Writes a file as a C++ byte array, byte for byte (line ends included):
#   cmake -DINPUT=<file> -DOUTPUT=<file.inc> -DNAME=<array name> -P embed_bytes.cmake
file(READ "${INPUT}" content HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE "${OUTPUT}.tmp" "// Generated at build time.\ninline constexpr char ${NAME}[] = {${bytes}};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
