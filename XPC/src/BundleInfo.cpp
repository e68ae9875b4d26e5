/*
 * Reads string values from the property list embedded in the running executable and turns the
 * bundle version into an integer. A version lookup fetches the text, parses it as a plist, copies
 * the string out and checks it strictly as a decimal number. Each stage yields nullopt on failure,
 * so callers can't tell a missing list from a malformed version.
 */
#include "ZVXPC/BundleInfo.h"

#include <plist/plist.h>

#include <charconv>
#include <cstdlib>
#include <memory>

// Defined by the generated source of executables that embed an information property list.
extern "C" {
extern const char zvxpc_embedded_info_plist[] __attribute__((weak));
extern const unsigned long zvxpc_embedded_info_plist_size __attribute__((weak));
}

namespace ZVXPC {

std::optional<std::string_view> BundleInfo::embeddedInfoPlist() {
  // Weak symbols have a null address when the executable defines none. The size is tested by
  // address because reading it would dereference null.
  if (!zvxpc_embedded_info_plist || !&zvxpc_embedded_info_plist_size) return std::nullopt;
  return std::string_view(zvxpc_embedded_info_plist, zvxpc_embedded_info_plist_size);
}

std::optional<std::string> BundleInfo::string(std::string_view key) {
  auto text = embeddedInfoPlist();
  if (!text) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(text->data(), static_cast<uint32_t>(text->size()), &root);
  // Frees the whole tree on every return; `node` belongs to it, so it is never freed separately.
  std::unique_ptr<void, void (*)(plist_t)> owner(root, [](plist_t p) { if (p) plist_free(p); });
  if (!root || plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  plist_t node = plist_dict_get_item(root, std::string(key).c_str());
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  plist_get_string_val(node, &value);
  if (!value) return std::nullopt;
  std::string result(value);
  std::free(value);
  return result;
}

std::optional<std::int64_t> BundleInfo::parseVersion(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // Checked after removing one sign, so "+-5" fails here although from_chars would accept the
  // remaining "-5".
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // from_chars takes a minus sign but no plus sign.
  std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Overflow ends here: "9223372036854775808" gives nullopt.
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> BundleInfo::bundleVersion() {
  auto version = string("CFBundleVersion");
  if (!version) return std::nullopt;
  return parseVersion(*version);
}

} // namespace ZVXPC
