/*
 * Turns the text of a peer requirement into a tree of nodes and later evaluates that tree against
 * a peer's CodeIdentity. Parsing is recursive descent: "or" binds loosest, "and" tighter, and
 * parentheses start again at the "or" level. Syntax errors throw RequirementSyntaxError, so a
 * PeerRequirement that comes out of parsing holds a complete tree, which evaluation then walks
 * without touching the text.
 */
#include "xpc/PeerRequirement.h"

#include "xpc/RequirementSyntaxError.h"

#include <cctype>

namespace xpc {

namespace {

using Node = PeerRequirement::Node;

// Keeps a view, so the text must outlive the parser. The cursor only moves forward, and a keyword
// or symbol that doesn't match consumes nothing but white space, which lets callers try one
// alternative after another.
class Parser {
public:
  explicit Parser(std::string_view text) : text_(text) {}

  Node parseAll() {
    Node root = anyOf();
    skipSpace();
    // Without this, `identifier "a" identifier "b"` would pass as its first term alone.
    if (position_ != text_.size()) fail("unexpected text");
    return root;
  }

private:
  [[noreturn]] void fail(const char* what) {
    throw RequirementSyntaxError("Invalid peer requirement (" + std::string(what) + " at offset " +
                                 std::to_string(position_) + "): " + std::string(text_));
  }

  void skipSpace() {
    while (position_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[position_]))) ++position_;
  }

  // A keyword must stand alone: not followed by a letter, digit or the like.
  bool keyword(std::string_view word) {
    skipSpace();
    if (text_.substr(position_, word.size()) != word) return false;
    std::size_t end = position_ + word.size();
    if (end < text_.size()) {
      char next = text_[end];
      if (std::isalnum(static_cast<unsigned char>(next)) || next == '_' || next == '.' || next == '-') return false;
    }
    position_ = end;
    return true;
  }

  // Unlike a keyword, a symbol may be followed directly by anything: `subject.OUx` matches here
  // and fails at the "]" expected next.
  bool symbol(std::string_view word) {
    skipSpace();
    if (text_.substr(position_, word.size()) != word) return false;
    position_ += word.size();
    return true;
  }

  std::string quoted() {
    skipSpace();
    if (position_ >= text_.size() || text_[position_] != '"') fail("expected a quoted string");
    std::size_t end = text_.find('"', position_ + 1);
    if (end == std::string_view::npos) fail("unterminated string");
    std::string value(text_.substr(position_ + 1, end - position_ - 1));
    // There are no escapes: `"a\"b"` ends at its second quote, and the backslash left in the value
    // gets it refused instead of silently cut short.
    if (value.empty() || value.find('\\') != std::string::npos) fail("unsupported string");
    position_ = end + 1;
    return value;
  }

  // `a or b and c` becomes anyOf(a, allOf(b, c)). A lone operand is returned unwrapped, so group
  // nodes made here and in allOf have at least two children.
  Node anyOf() {
    Node first = allOf();
    if (!keyword("or")) return first;
    Node node{Node::Kind::anyOf, {}, {}};
    node.children.push_back(std::move(first));
    do {
      node.children.push_back(allOf());
    } while (keyword("or"));
    return node;
  }

  Node allOf() {
    Node first = term();
    if (!keyword("and")) return first;
    Node node{Node::Kind::allOf, {}, {}};
    node.children.push_back(std::move(first));
    do {
      node.children.push_back(term());
    } while (keyword("and"));
    return node;
  }

  Node term() {
    if (symbol("(")) {
      Node inner = anyOf();
      if (!symbol(")")) fail("expected )");
      return inner;
    }
    if (keyword("anchor")) {
      if (!keyword("apple") || !keyword("generic")) fail("only 'anchor apple generic' is supported");
      return Node{Node::Kind::anchor, {}, {}};
    }
    if (keyword("identifier")) return Node{Node::Kind::identifier, quoted(), {}};
    if (keyword("certificate")) {
      if (!keyword("leaf") || !symbol("[") || !symbol("subject.OU") || !symbol("]") || !symbol("=")) {
        fail("only 'certificate leaf[subject.OU] =' is supported");
      }
      return Node{Node::Kind::team, quoted(), {}};
    }
    fail("expected a requirement term");
  }

  std::string_view text_;
  std::size_t position_ = 0;
};

// Identifier and team count only for an anchored identity, even where the requirement omits the
// anchor term. An identity that isn't anchored therefore satisfies no parsed requirement.
bool evaluate(const Node& node, const CodeIdentity& identity) {
  switch (node.kind) {
  case Node::Kind::anchor: return identity.anchored;
  case Node::Kind::identifier: return identity.anchored && identity.signingIdentifier == node.value;
  case Node::Kind::team: return identity.anchored && identity.teamIdentifier == node.value;
  case Node::Kind::allOf:
    for (const auto& child : node.children) {
      if (!evaluate(child, identity)) return false;
    }
    return true;
  case Node::Kind::anyOf:
    for (const auto& child : node.children) {
      if (evaluate(child, identity)) return true;
    }
    return false;
  }
  return false;
}

} // namespace

PeerRequirement PeerRequirement::parse(std::string_view text) {
  Parser parser(text);
  Node root = parser.parseAll();
  return PeerRequirement(std::string(text), std::move(root));
}

bool PeerRequirement::isSatisfiedBy(const CodeIdentity& identity) const { return evaluate(root_, identity); }

} // namespace xpc
