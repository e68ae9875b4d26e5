#pragma once

#include "support/Immortal.h"

#include <string>
#include <string_view>
#include <vector>

namespace ZVXPC {

// The case names of an enumeration, in declaration order, taken from the text of its
// case list so they are written only once (see ZVXPC_CODABLE_ENUM).
class CaseNames {
public:
  CaseNames(std::string_view caseList, bool countsOnlyKnownKeys);

  const std::vector<std::string>& names() const noexcept { return names_; }
  // Decoding an encoded case ignores keys that name no case (the error enumerations of
  // the module's own kinds are read that way); otherwise such a key fails the decoding.
  bool countsOnlyKnownKeys() const noexcept { return countsOnlyKnownKeys_; }

private:
  std::vector<std::string> names_;
  bool countsOnlyKnownKeys_;
};

} // namespace ZVXPC

// Declares `enum class Name { cases... }` whose values code by case name: a dictionary
// with the case name as its only key, holding an empty dictionary. Use it at namespace
// scope, where the case-name lookup it defines can be found.
#define ZVXPC_CODABLE_ENUM(Name, ...)                                                        \
  enum class Name { __VA_ARGS__ };                                                           \
  [[maybe_unused]] inline const ::ZVXPC::CaseNames& codingCaseNames(Name) {                  \
    static ::support::Immortal<const ::ZVXPC::CaseNames> names(#__VA_ARGS__, false);         \
    return names.get();                                                                      \
  }

// The same, decoding with keys that name no case left uncounted.
#define ZVXPC_CODABLE_ENUM_COUNTING_KNOWN_KEYS(Name, ...)                                    \
  enum class Name { __VA_ARGS__ };                                                           \
  [[maybe_unused]] inline const ::ZVXPC::CaseNames& codingCaseNames(Name) {                  \
    static ::support::Immortal<const ::ZVXPC::CaseNames> names(#__VA_ARGS__, true);          \
    return names.get();                                                                      \
  }
