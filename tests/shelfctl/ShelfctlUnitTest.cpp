/*
 * Pins down two string helpers by tables of inputs and expected results: canonical equivalence of
 * names, and expansion of a leading tilde. Each table is walked in one loop that prints the
 * strings on a mismatch, so a new case is a new row.
 */
#include "shelfctl/CanonicalEquivalence.h"
#include "shelfctl/TildeExpansion.h"

#include "ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <pwd.h>
#include <string>

namespace {

TEST(CanonicalEquivalence, ComparesNormalFormsCaseSensitively) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // The first row compares five bytes with six, so equality has to come from normalisation rather
  // than from the bytes.
  const Case cases[] = {
      {"Caf\xC3\xA9", "Cafe\xCC\x81", true},                  // NFC and NFD
      {"\xE1\xBA\xA0\xCC\x82", "A\xCC\xA3\xCC\x82", true},    // reordered combining marks
      {"caf\xC3\xA9", "Caf\xC3\xA9", false},                  // case matters
      {"\xEF\xAC\x81le", "file", false},                      // compatibility ligature is not canonical
      {"Documents", "Documents", true},
      {"a\xFF", "a\xEF\xBF\xBD", false},                      // malformed bytes are not U+FFFD
      {"a\xFF", "a\xFF", true},
      {"a\xFF", "a\xFE", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shelfctl::canonicallyEquivalent(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(TildeExpansion, ExpandsOnlyALeadingTilde) {
  ScopedEnvironment environment;
  // The trailing slash is deliberate: the expected results show it dropped, so "~/Documents" gains
  // no double slash.
  environment.set("HOME", "/home/tester/");
  passwd* root = ::getpwuid(0);
  ASSERT_NE(root, nullptr);
  // Copied at once, since getpwuid's result may be overwritten by a later password lookup.
  const std::string rootHome = root->pw_dir;
  const std::string rootUser = root->pw_name;
  // If root's home is "/", plain joining would expect "//x"; the empty prefix makes it "/x".
  const std::pair<std::string, std::string> cases[] = {
      {"~", "/home/tester"},
      {"~/Documents", "/home/tester/Documents"},
      {"~" + rootUser + "/x", (rootHome == "/" ? "" : rootHome) + "/x"},
      {"~no-such-user-here/x", "~no-such-user-here/x"},
      {"/a/~/b", "/a/~/b"},
      {"rel/~", "rel/~"},
      {"", ""},
  };
  for (const auto& [path, expected] : cases)
    EXPECT_EQ(shelfctl::expandingTildeInPath(path), expected) << path;
}

} // namespace
