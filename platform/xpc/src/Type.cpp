/*
 * Maps each object type to a fixed name for messages such as encoding errors.
 */
#include "xpc/Type.h"

namespace xpc {

const char* typeName(Type type) noexcept {
  switch (type) {
  case Type::null: return "null";
  case Type::boolean: return "bool";
  case Type::int64: return "int64";
  case Type::uint64: return "uint64";
  case Type::double_: return "double";
  case Type::string: return "string";
  case Type::array: return "array";
  case Type::dictionary: return "dictionary";
  case Type::fd: return "fd";
  case Type::endpoint: return "endpoint";
  case Type::error: return "error";
  case Type::connection: return "connection";
  }
  // Reached only by a value outside the enumerators; without a default label, compilers can warn
  // about an unhandled one.
  return "unknown";
}

} // namespace xpc
