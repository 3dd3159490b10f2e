# Turns a file into a C++ source holding its bytes, run as `cmake -P` at build time.
#   INPUT, OUTPUT: paths; FUNCTION: the C++ function (in namespace fv) that returns the bytes.
#   SUBSTITUTE: optional list of NAME=VALUE pairs; each "@NAME@" in the file becomes VALUE.
file(READ "${INPUT}" content)
foreach(pair IN LISTS SUBSTITUTE)
  string(FIND "${pair}" "=" eq)
  string(SUBSTRING "${pair}" 0 ${eq} name)
  math(EXPR value_start "${eq} + 1")
  string(SUBSTRING "${pair}" ${value_start} -1 value)
  string(REPLACE "@${name}@" "${value}" content "${content}")
endforeach()

# Through a temporary file so that the bytes, not CMake's list handling, are encoded.
file(WRITE "${OUTPUT}.raw" "${content}")
file(READ "${OUTPUT}.raw" hex HEX)
file(REMOVE "${OUTPUT}.raw")
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],)(0x[0-9a-f][0-9a-f],)(0x[0-9a-f][0-9a-f],)(0x[0-9a-f][0-9a-f],)(0x[0-9a-f][0-9a-f],)(0x[0-9a-f][0-9a-f],)(0x[0-9a-f][0-9a-f],)(0x[0-9a-f][0-9a-f],))" "\\1\n" bytes "${bytes}")

file(WRITE "${OUTPUT}.new"
"// Generated from ${INPUT}; do not edit.
#include <cstddef>
#include <string_view>

namespace fv {
namespace {
const unsigned char kBytes[${size} + 1] = {
${bytes}0x00};
}  // namespace

std::string_view ${FUNCTION}() {
  return std::string_view(reinterpret_cast<const char*>(kBytes), ${size});
}

}  // namespace fv
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
