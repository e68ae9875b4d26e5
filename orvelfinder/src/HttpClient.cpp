#include "orvelfinder/HttpClient.h"

#include <fmt/format.h>
#include <httplib.h>

namespace orvelfinder {
namespace {

struct SplitURL {
  std::string origin;  // scheme, host and port
  std::string target;  // path and query
};

std::optional<SplitURL> splitURL(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  const auto slash = url.find('/', kScheme.size());
  SplitURL split;
  split.origin = std::string(url.substr(0, slash));
  split.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (split.origin.size() == kScheme.size()) return std::nullopt;
  return split;
}

std::string escapeForWire(std::string_view target) {
  std::string escaped;
  escaped.reserve(target.size());
  for (unsigned char c : target) {
    if (c <= 0x20 || c >= 0x7f) {
      escaped += fmt::format("%{:02X}", c);
    } else {
      escaped.push_back(static_cast<char>(c));
    }
  }
  return escaped;
}

} // namespace

HttpTransfer HttpClient::send(std::string_view method, std::string_view url, const std::optional<std::string>& body) {
  HttpTransfer transfer;
  const auto split = splitURL(url);
  if (!split) return transfer;
  httplib::Client client(split->origin);
  if (!client.is_valid()) return transfer;
  const auto timeout = static_cast<time_t>(kDefaultTimeout.count());
  client.set_connection_timeout(timeout);
  client.set_read_timeout(timeout);
  client.set_write_timeout(timeout);
  client.set_url_encode(false);

  httplib::Request request;
  request.method = std::string(method);
  request.path = escapeForWire(split->target);
  if (body) request.body = *body;
  auto result = client.send(request);
  if (!result) return transfer;
  transfer.failed = false;
  transfer.status = result->status;
  transfer.body = std::move(result->body);
  return transfer;
}

} // namespace orvelfinder
