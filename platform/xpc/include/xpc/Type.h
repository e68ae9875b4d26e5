#pragma once

namespace xpc {

// The kinds of object a message can hold, plus the two that only the runtime hands out.
enum class Type { null, boolean, int64, uint64, double_, string, array, dictionary, fd, endpoint, error, connection };

// The type's name as messages and diagnostics show it: "null", "bool", "int64", "uint64",
// "double", "string", "array", "dictionary", "fd", "endpoint", "error", "connection".
const char* typeName(Type type) noexcept;

} // namespace xpc
