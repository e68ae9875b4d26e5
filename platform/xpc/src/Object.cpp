/*
 * Implements a value type as a handle to a shared ObjectImpl, whose `type` tells which of its
 * fields count. Copies share that impl, so a change to an array or dictionary shows through the
 * other copies too. Most factories build a fresh impl; null, the two booleans and the fixed errors
 * are single immortal instances. Accessors neither convert nor throw on a wrong type but return a
 * neutral value, and mutators then do nothing.
 */
#include "xpc/Object.h"

#include "xpc/Connection.h"

#include "support/Immortal.h"
#include "ObjectImpl.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

namespace xpc {

namespace {

std::shared_ptr<ObjectImpl> make(Type type) { return std::make_shared<ObjectImpl>(type); }

// Errors keep their description in the same field as strings; the type checks in the accessors
// keep one from being read as the other.
Object makeError(const char* description) {
  auto impl = make(Type::error);
  impl->text = description;
  return Object(std::move(impl));
}

// Descriptors and endpoints are equal when they refer to the same open file.
bool sameFile(int a, int b) {
  struct stat sa {}, sb {};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

} // namespace

// Shares the null instance, so a default object has an impl to follow and costs no allocation.
Object::Object() : impl_(null().impl_) {}

Object Object::null() {
  static support::Immortal<const Object> instance(make(Type::null));
  return instance.get();
}

Object Object::boolean(bool value) {
  static support::Immortal<const Object> yes([] {
    auto impl = make(Type::boolean);
    impl->boolean = true;
    return Object(std::move(impl));
  }());
  // Relies on a new impl starting out false.
  static support::Immortal<const Object> no(make(Type::boolean));
  return value ? yes.get() : no.get();
}

Object Object::int64(std::int64_t value) {
  auto impl = make(Type::int64);
  impl->int64 = value;
  return Object(std::move(impl));
}

Object Object::uint64(std::uint64_t value) {
  auto impl = make(Type::uint64);
  impl->uint64 = value;
  return Object(std::move(impl));
}

Object Object::real(double value) {
  auto impl = make(Type::double_);
  impl->real = value;
  return Object(std::move(impl));
}

Object Object::string(std::string_view text) {
  auto impl = make(Type::string);
  // Text ends at the first NUL, which keeps stringValue and the C string from stringPointer in
  // agreement: "ab\0cd" is stored as "ab". Without a NUL, find gives npos and substr takes
  // everything.
  impl->text = std::string(text.substr(0, text.find('\0')));
  return Object(std::move(impl));
}

Object Object::array() { return Object(make(Type::array)); }

Object Object::dictionary() { return Object(make(Type::dictionary)); }

std::optional<Object> Object::fd(int fd) {
  if (fd < 0) return std::nullopt;
  // The object keeps a duplicate of its own, so the caller still owns the descriptor passed in and
  // may close it.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::nullopt;
  auto impl = make(Type::fd);
  impl->fd.reset(copy);
  return Object(std::move(impl));
}

Object Object::connection(const Connection& connection) {
  auto impl = make(Type::connection);
  impl->connection = connection.impl();
  return Object(std::move(impl));
}

const Object& Object::connectionInterrupted() {
  static support::Immortal<const Object> instance(makeError("Connection interrupted"));
  return instance.get();
}

const Object& Object::connectionInvalid() {
  static support::Immortal<const Object> instance(makeError("Connection invalid"));
  return instance.get();
}

const Object& Object::terminationImminent() {
  static support::Immortal<const Object> instance(makeError("Connection termination imminent"));
  return instance.get();
}

const Object& Object::peerCodeSigningRequirement() {
  static support::Immortal<const Object> instance(makeError("Peer code signing requirement not satisfied"));
  return instance.get();
}

Type Object::type() const noexcept { return impl_->type; }

bool Object::boolValue() const noexcept { return impl_->type == Type::boolean && impl_->boolean; }

// Zero is also the answer for a wrong type; ask type() where the difference matters.
std::int64_t Object::int64Value() const noexcept { return impl_->type == Type::int64 ? impl_->int64 : 0; }

std::uint64_t Object::uint64Value() const noexcept { return impl_->type == Type::uint64 ? impl_->uint64 : 0; }

double Object::doubleValue() const noexcept { return impl_->type == Type::double_ ? impl_->real : 0.0; }

// The pointer goes into the shared impl, so it is valid only while some Object still holds that.
// Null means a wrong type, not an empty string.
const char* Object::stringPointer() const noexcept {
  return impl_->type == Type::string ? impl_->text.c_str() : nullptr;
}

std::string_view Object::stringValue() const noexcept {
  return impl_->type == Type::string ? std::string_view(impl_->text) : std::string_view();
}

// The caller owns the returned duplicate and must close it. A result of -1 means either a wrong
// type or a failed duplication.
int Object::dupFd() const noexcept {
  if (impl_->type != Type::fd) return -1;
  return ::fcntl(impl_->fd.get(), F_DUPFD_CLOEXEC, 0);
}

std::string_view Object::errorDescription() const noexcept {
  return impl_->type == Type::error ? std::string_view(impl_->text) : std::string_view();
}

std::optional<Connection> Object::connectionValue() const {
  if (impl_->type != Type::connection) return std::nullopt;
  return Connection(impl_->connection);
}

std::size_t Object::count() const noexcept {
  if (impl_->type == Type::array) return impl_->elements.size();
  if (impl_->type == Type::dictionary) return impl_->entries.size();
  return 0;
}

void Object::append(Object value) {
  if (impl_->type == Type::array) impl_->elements.push_back(std::move(value));
}

std::optional<Object> Object::at(std::size_t index) const {
  if (impl_->type != Type::array || index >= impl_->elements.size()) return std::nullopt;
  return impl_->elements[index];
}

void Object::set(std::string_view key, std::optional<Object> value) {
  if (impl_->type != Type::dictionary) return;
  // Keys are cut like strings, so "a\0b" sets the entry "a".
  key = key.substr(0, key.find('\0'));
  // No value removes the key, and a missing key is fine. A null object is a value like others and
  // keeps its key.
  if (!value) {
    if (auto found = impl_->entries.find(key); found != impl_->entries.end()) impl_->entries.erase(found);
    return;
  }
  impl_->entries.insert_or_assign(std::string(key), std::move(*value));
}

std::optional<Object> Object::get(std::string_view key) const {
  if (impl_->type != Type::dictionary) return std::nullopt;
  auto found = impl_->entries.find(key);
  if (found == impl_->entries.end()) return std::nullopt;
  return found->second;
}

// False means that `visit` stopped the walk; an object that is no dictionary counts as walked to
// the end. `visit` must not remove the entry it is given, since the loop still stands on it.
bool Object::forEach(const std::function<bool(const std::string&, const Object&)>& visit) const {
  if (impl_->type != Type::dictionary) return true;
  for (const auto& [key, value] : impl_->entries) {
    if (!visit(key, value)) return false;
  }
  return true;
}

// Only a dictionary that has both a remote and a pending reply can be answered. The new dictionary
// takes over the remote, and the request's `awaitingReply` becomes its `replyTo`, which ties the
// two together. The request itself stays unchanged.
std::optional<Object> Object::createReply(const Object& request) {
  const auto& source = request.impl_;
  if (source->type != Type::dictionary || !source->awaitingReply || !source->remote) return std::nullopt;
  auto impl = make(Type::dictionary);
  impl->remote = source->remote;
  impl->replyTo = source->awaitingReply;
  return Object(std::move(impl));
}

// Also works on a dictionary from createReply, which carries the request's remote.
std::optional<Connection> Object::remoteConnection() const {
  if (impl_->type != Type::dictionary || !impl_->remote) return std::nullopt;
  return Connection(impl_->remote);
}

bool Object::equals(const Object& other) const {
  // A shared impl equals itself, which settles copies and the immortal instances without a walk.
  if (impl_ == other.impl_) return true;
  const ObjectImpl& a = *impl_;
  const ObjectImpl& b = *other.impl_;
  if (a.type != b.type) return false;
  switch (a.type) {
  case Type::null: return true;
  case Type::boolean: return a.boolean == b.boolean;
  case Type::int64: return a.int64 == b.int64;
  case Type::uint64: return a.uint64 == b.uint64;
  // Compared by bits, unlike ==: a NaN equals a NaN with the same bits, and 0.0 differs from -0.0.
  case Type::double_: return std::memcmp(&a.real, &b.real, sizeof a.real) == 0;
  case Type::string:
  case Type::error: return a.text == b.text;
  case Type::array:
    if (a.elements.size() != b.elements.size()) return false;
    for (std::size_t i = 0; i < a.elements.size(); ++i) {
      if (!a.elements[i].equals(b.elements[i])) return false;
    }
    return true;
  case Type::dictionary:
    if (a.entries.size() != b.entries.size()) return false;
    // Equal sizes keep `ib` within range. Walking in step needs both containers to hold equal keys
    // in the same order, whatever the order of insertion.
    for (auto ia = a.entries.begin(), ib = b.entries.begin(); ia != a.entries.end(); ++ia, ++ib) {
      if (ia->first != ib->first || !ia->second.equals(ib->second)) return false;
    }
    return true;
  case Type::fd:
  // Device and inode decide, so two separate opens of one file are equal; if fstat fails on
  // either, they are not.
  case Type::endpoint: return sameFile(a.fd.get(), b.fd.get());
  // Connections are compared by identity, not by what they are connected to.
  case Type::connection: return a.connection == b.connection;
  }
  return false;
}

} // namespace xpc
