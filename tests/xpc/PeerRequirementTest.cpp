/*
 * Parses requirement strings and checks which signing identities each one accepts and which
 * strings the parser rejects. The first test walks a table, parsing each string and evaluating the
 * result against one CodeIdentity; the second hands malformed or unsupported strings to parse
 * alone and expects RequirementSyntaxError.
 */
#include "xpc/PeerRequirement.h"
#include "xpc/RequirementSyntaxError.h"

#include <gtest/gtest.h>

using xpc::CodeIdentity;
using xpc::PeerRequirement;

namespace {

const char* kModuleRequirement =
    "anchor apple generic and certificate leaf[subject.OU] = \"K9WQ2ZR7HD\" and identifier "
    "\"io.zelvoxa.variant.orvelfs.app\"";
// The parentheses matter: without them the anchor and team clauses would bind to the first
// identifier only, and "zvfsmodule" signed by OTHERTEAM1 would be accepted on its name alone.
const char* kServiceRequirement =
    "anchor apple generic and certificate leaf[subject.OU] = \"K9WQ2ZR7HD\" and (identifier \"zvinstaller\" or "
    "identifier \"io.zelvoxa.variant.orvelfs.app\" or identifier \"zvfsmodule\" or identifier \"zvfsmodule-local\")";
// Here the identifier comes first and the anchor last, so the parser cannot rely on a fixed order
// of clauses.
const char* kBlessingRequirement =
    "identifier \"zvinstaller\" and certificate leaf[subject.OU] = \"K9WQ2ZR7HD\" and anchor apple generic";

} // namespace

TEST(PeerRequirement, EvaluatesTheSystemsRequirements) {
  struct Case {
    const char* requirement;
    CodeIdentity identity;
    bool satisfied;
  } cases[] = {
      {kModuleRequirement, {"K9WQ2ZR7HD", "io.zelvoxa.variant.orvelfs.app", true}, true},
      {kModuleRequirement, {"K9WQ2ZR7HD", "zvinstaller", true}, false},
      {kModuleRequirement, {"AAAAAAAAAA", "io.zelvoxa.variant.orvelfs.app", true}, false},
      {kModuleRequirement, {"K9WQ2ZR7HD", "io.zelvoxa.variant.orvelfs.app", false}, false},
      {kServiceRequirement, {"K9WQ2ZR7HD", "zvinstaller", true}, true},
      {kServiceRequirement, {"K9WQ2ZR7HD", "zvfsmodule-local", true}, true},
      {kServiceRequirement, {"K9WQ2ZR7HD", "zvfsmodule-other", true}, false},
      {kServiceRequirement, {"OTHERTEAM1", "zvfsmodule", true}, false},
      {kBlessingRequirement, {"K9WQ2ZR7HD", "zvinstaller", true}, true},
      {kBlessingRequirement, {"K9WQ2ZR7HD", "zvdaemon", true}, false},
      // `and` binds tighter than `or`.
      {"identifier \"a\" or identifier \"b\" and certificate leaf[subject.OU] = \"T\"", {"X", "a", true}, true},
      {"identifier \"a\" or identifier \"b\" and certificate leaf[subject.OU] = \"T\"", {"X", "b", true}, false},
      {"(identifier \"a\" or identifier \"b\") and certificate leaf[subject.OU] = \"T\"", {"X", "a", true}, false},
  };
  for (const auto& c : cases) {
    PeerRequirement requirement = PeerRequirement::parse(c.requirement);
    EXPECT_EQ(requirement.isSatisfiedBy(c.identity), c.satisfied)
        << c.requirement << " / " << c.identity.teamIdentifier << " " << c.identity.signingIdentifier;
    // The text must come back exactly as it was given, with its parentheses and clause order, not
    // rebuilt from the parsed form.
    EXPECT_EQ(requirement.text(), c.requirement);
  }
}

TEST(PeerRequirement, RefusesAnythingElse) {
  // Several entries start with a valid clause and fail on what follows: a stray closing
  // parenthesis shows that the whole string must be consumed, and "andidentifier" that a keyword
  // must end before the next word.
  const char* invalid[] = {
      "",
      "anchor apple",
      "anchor trusted",
      "identifier zvdaemon",
      "identifier \"\"",
      "identifier \"a",
      "identifier \"a\" and",
      "identifier \"a\" or or identifier \"b\"",
      "(identifier \"a\"",
      "identifier \"a\")",
      "certificate leaf[subject.CN] = \"K9WQ2ZR7HD\"",
      "certificate root[subject.OU] = \"K9WQ2ZR7HD\"",
      "not identifier \"a\"",
      "info [CFBundleVersion] = \"4\"",
      "identifier \"a\" andidentifier \"b\"",
  };
  for (const char* text : invalid) {
    EXPECT_THROW(PeerRequirement::parse(text), xpc::RequirementSyntaxError) << text;
  }
}
