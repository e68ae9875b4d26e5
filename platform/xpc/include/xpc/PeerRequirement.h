#pragma once

#include "xpc/CodeIdentity.h"

#include <string>
#include <string_view>
#include <vector>

namespace xpc {

// A peer code-signing requirement: the terms `anchor apple generic`,
// `identifier "<id>"` and `certificate leaf[subject.OU] = "<team>"`, joined with `and`
// (binding tighter) and `or`, grouped with parentheses.
class PeerRequirement {
public:
  // Throws RequirementSyntaxError for any other text.
  static PeerRequirement parse(std::string_view text);

  bool isSatisfiedBy(const CodeIdentity& identity) const;
  const std::string& text() const noexcept { return text_; }

  struct Node {
    enum class Kind { anchor, identifier, team, allOf, anyOf } kind;
    std::string value;
    std::vector<Node> children;
  };

private:
  PeerRequirement(std::string text, Node root) : text_(std::move(text)), root_(std::move(root)) {}

  std::string text_;
  Node root_;
};

} // namespace xpc
