#pragma once

#include "ZVXPC/Coding/CodingKey.h"

#include <string>

namespace ZVXPC {

// Where a coding error happened and what went wrong there.
struct CodingContext {
  CodingPath codingPath;
  std::string debugDescription;
};

// "a.b.c" for messages.
inline std::string pathDescription(const CodingPath& path) {
  std::string text;
  for (const auto& key : path) {
    if (!text.empty()) text += '.';
    text += key.stringValue;
  }
  return text;
}

} // namespace ZVXPC
