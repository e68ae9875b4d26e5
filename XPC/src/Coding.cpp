/*
 * Holds the text side of the coding layer: names for primitives and types, messages for decoding
 * errors, and the splitting of an enum's case list into names. The type names are cut out of a
 * function signature text, and an error's message is built once, in its constructor.
 */
#include "ZVXPC/Coding/CaseNames.h"
#include "ZVXPC/Coding/Codable.h"
#include "ZVXPC/Coding/DecodingError.h"
#include "ZVXPC/Coding/Primitive.h"
#include "ZVXPC/Coding/TypeName.h"

#include <fmt/format.h>

#include <cctype>

namespace ZVXPC {

const char* primitiveName(PrimitiveKind kind) noexcept {
  static constexpr const char* names[] = {"Bool",  "String", "Double", "Float",  "Int8",   "Int16",
                                          "Int32", "Int64",  "UInt8",  "UInt16", "UInt32", "UInt64"};
  // Compares counts only; reordering the kinds without reordering this table would compile and
  // mislabel them.
  static_assert(std::size(names) == std::variant_size_v<Primitive>);
  return kind < std::size(names) ? names[kind] : "Unknown";
}

DecodingError::DecodingError(Kind kind, std::string type, std::optional<CodingKey> key, CodingContext context)
    : kind_(kind), type_(std::move(type)), key_(std::move(key)), context_(std::move(context)) {
  // Indexed by the numeric value of Kind, so both must keep the same order.
  static constexpr const char* kinds[] = {"typeMismatch", "valueNotFound", "keyNotFound", "dataCorrupted"};
  // A type takes precedence over a key; with neither, the subject is left out.
  std::string subject = !type_.empty() ? fmt::format("({})", type_) : key_ ? fmt::format("({})", key_->description()) : "";
  message_ = fmt::format("DecodingError.{}{} at \"{}\": {}", kinds[static_cast<int>(kind_)], subject,
                         pathDescription(context_.codingPath), context_.debugDescription);
}

CaseNames::CaseNames(std::string_view caseList, bool countsOnlyKnownKeys) : countsOnlyKnownKeys_(countsOnlyKnownKeys) {
  std::string current;
  auto flush = [&] {
    // Empty pieces are skipped, so "a, b," gives just "a" and "b".
    if (!current.empty()) names_.push_back(std::move(current));
    current.clear();
  };
  for (char c : caseList) {
    if (c == ',') flush();
    else if (!std::isspace(static_cast<unsigned char>(c))) current += c;
  }
  // The last name has no comma after it to trigger a flush.
  flush();
}

namespace detail {

std::string readableTypeName(std::string_view signature) {
  auto start = signature.find("T = ");
  if (start == std::string_view::npos) return std::string(signature);
  start += 4;
  // "[with T = ZVXPC::A::B; U = int]" gives "ZVXPC::A::B", later "A.B". Without a terminator `end`
  // is npos and substr runs to the end of the signature.
  auto end = signature.find_first_of(";]", start);
  std::string_view name = signature.substr(start, end - start);
  if (name.starts_with("ZVXPC::")) name.remove_prefix(7);
  std::string result;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name.compare(i, 2, "::") == 0) {
      result += '.';
      ++i;
    } else {
      result += name[i];
    }
  }
  return result;
}

void throwInvalidCaseCount(const CodingPath& path, const std::string& type) {
  throw DecodingError::typeMismatch(type, {path, "Invalid number of keys found, expected one."});
}

} // namespace detail

} // namespace ZVXPC
