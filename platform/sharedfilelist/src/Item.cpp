/*
 * Splits a list line at its first space into URL and label, and finds a name to show by falling
 * back from label to file name to last URL segment.
 */
#include "sharedfilelist/Item.h"

#include "sharedfilelist/FileURL.h"

namespace sharedfilelist {

Item::Item(std::string line, std::size_t occurrence) : line_(std::move(line)), occurrence_(occurrence) {
  auto space = line_.find(' ');
  url_ = line_.substr(0, space);
  if (space != std::string::npos)
    label_ = line_.substr(space + 1);
}

std::string Item::displayName() const {
  // A line that ends at its first space has an empty label, which counts as none here.
  if (label_ && !label_->empty())
    return *label_;
  if (auto file = FileURL::fromString(url_))
    return file->lastPathComponent();
  // Another scheme ("sftp://host/dir"): the last non-empty path segment, or
  // the whole URL when it has none.
  std::string_view rest = url_;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos)
    rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  while (!rest.empty() && rest.back() == '/')
    rest.remove_suffix(1);
  auto slash = rest.rfind('/');
  if (slash == std::string_view::npos)
    return url_;
  return percentDecode(rest.substr(slash + 1));
}

} // namespace sharedfilelist
