#include "orvelfinder/HttpClient.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <cstdint>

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
  // Otherwise the library adds "Connection: close"; the client goes with this call anyway.
  client.set_keep_alive(true);

  httplib::Request request;
  request.method = std::string(method);
  request.path = escapeForWire(split->target);
  if (body) {
    // A body given as a provider goes out with its length only; as a plain string the
    // library would label it "text/plain".
    request.content_length_ = body->size();
    request.content_provider_ = [&body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
      return sink.write(body->data() + offset, std::min(length, body->size() - offset));
    };
  }
  std::string received;
  request.response_handler = [](const httplib::Response& response) {
    // A declared length over the cap is refused before any of it is read.
    if (!response.has_header("Content-Length")) return true;
    const auto length = response.get_header_value<std::uint64_t>("Content-Length");
    return length <= kMaximumBodySize;
  };
  request.content_receiver = [&received](const char* data, std::size_t size, std::uint64_t, std::uint64_t) {
    if (size > kMaximumBodySize - received.size()) return false;
    received.append(data, size);
    return true;
  };
  auto result = client.send(request);
  if (!result) return transfer;
  transfer.failed = false;
  transfer.status = result->status;
  transfer.body = std::move(received);
  return transfer;
}

} // namespace orvelfinder
