#pragma once

#include "xpc/Object.h"

#include "DescriptorCloser.h"
#include "UniqueFd.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace xpc {

class ConnectionImpl;

// The shared state behind an Object. Only the members of its type are used.
struct ObjectImpl {
  explicit ObjectImpl(Type t) : type(t) {}
  ~ObjectImpl() {
    if (fromPeer) detail::closeReceived(std::move(fd));
  }
  ObjectImpl(const ObjectImpl&) = delete;
  ObjectImpl& operator=(const ObjectImpl&) = delete;

  Type type;
  bool boolean = false;
  std::int64_t int64 = 0;
  std::uint64_t uint64 = 0;
  double real = 0;
  std::string text; // strings; description of errors
  std::vector<Object> elements;
  std::map<std::string, Object, std::less<>> entries;
  detail::UniqueFd fd; // descriptors and endpoints (the rendezvous socket)
  bool fromPeer = false; // `fd` came from another process: closed off the caller's thread
  std::shared_ptr<ConnectionImpl> connection; // connection objects

  // Dictionaries that arrived on a connection, and replies made from them.
  std::shared_ptr<ConnectionImpl> remote;
  std::optional<std::uint64_t> awaitingReply; // a received request: its id
  std::optional<std::uint64_t> replyTo;       // a reply: the id of the request it answers
};

} // namespace xpc
