#pragma once

#include "xpc/Type.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace xpc {

class Connection;
struct ObjectImpl;

// A reference-counted handle on one XPC object. Copies share the object, as retained
// references do; a dictionary or array changed through one copy changes for all of them.
// Containers are not synchronised: share a container between threads only to read it.
class Object {
public:
  // The null object.
  Object();

  static Object null();
  static Object boolean(bool value);
  static Object int64(std::int64_t value);
  static Object uint64(std::uint64_t value);
  static Object real(double value);
  // The text up to its first NUL character, as a C string would carry it.
  static Object string(std::string_view text);
  static Object array();
  static Object dictionary();
  // Holds its own duplicate of `fd`; gives nothing when `fd` is not an open descriptor.
  static std::optional<Object> fd(int fd);
  // Wraps a connection, as the runtime hands new peer connections to a listener.
  static Object connection(const Connection& connection);

  // The error objects the runtime delivers; each is one shared instance, so compare with ==.
  static const Object& connectionInterrupted();
  static const Object& connectionInvalid();
  static const Object& terminationImminent();
  static const Object& peerCodeSigningRequirement();

  Type type() const noexcept;
  const char* typeName() const noexcept { return xpc::typeName(type()); }

  // Readers give false, 0, 0.0 or nullptr for an object of another type.
  bool boolValue() const noexcept;
  std::int64_t int64Value() const noexcept;
  std::uint64_t uint64Value() const noexcept;
  double doubleValue() const noexcept;
  const char* stringPointer() const noexcept;
  std::string_view stringValue() const noexcept;
  // A new descriptor (close-on-exec) for the same open file; -1 for another type or
  // when the duplicate cannot be made.
  int dupFd() const noexcept;
  // The description of an error object; empty for other types.
  std::string_view errorDescription() const noexcept;
  std::optional<Connection> connectionValue() const;

  // Arrays. `append` and `at` do nothing / give nothing on another type.
  std::size_t count() const noexcept; // arrays and dictionaries; 0 otherwise
  void append(Object value);
  std::optional<Object> at(std::size_t index) const;

  // Dictionaries. Setting nothing removes the key.
  void set(std::string_view key, std::optional<Object> value);
  std::optional<Object> get(std::string_view key) const;
  // Visits entries in key order until `visit` gives false; false when stopped early.
  bool forEach(const std::function<bool(const std::string& key, const Object& value)>& visit) const;

  // A reply dictionary for a received request that awaits one; nothing otherwise. Sending
  // the reply on its remote connection answers that request.
  static std::optional<Object> createReply(const Object& request);
  // The connection a received message (or a reply made from one) belongs to.
  std::optional<Connection> remoteConnection() const;

  // Value equality (same type and contents; descriptors and endpoints by identity).
  bool equals(const Object& other) const;
  // Identity: both handles refer to the same object.
  bool operator==(const Object& other) const noexcept { return impl_ == other.impl_; }

  // For the runtime.
  explicit Object(std::shared_ptr<ObjectImpl> impl) noexcept : impl_(std::move(impl)) {}
  const std::shared_ptr<ObjectImpl>& impl() const noexcept { return impl_; }

private:
  std::shared_ptr<ObjectImpl> impl_;
};

} // namespace xpc
