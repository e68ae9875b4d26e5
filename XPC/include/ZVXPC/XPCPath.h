#pragma once

#include "ZVXPC/Nothing.h"

#include "ZVFoundation/Never.h"
#include "ZVFoundation/Result.h"

#include "xpc/Object.h"

#include <string>
#include <type_traits>

namespace ZVXPC {

using ZVFoundation::Never;

namespace detail {
template <class T> inline constexpr bool isNothing = std::is_same_v<T, Nothing>;
template <class T> inline constexpr bool isRaw = std::is_same_v<T, xpc::Object>;
template <class T> inline constexpr bool isCoded = !isNothing<T> && !isRaw<T>;
template <class E> inline constexpr bool neverFails = std::is_same_v<E, Never>;

// The eleven shapes a kind can take.
template <class M, class R, class E>
inline constexpr bool validShape = ((isCoded<M> || isNothing<M>) && (isCoded<R> || isNothing<R>)) ||
                                   (isRaw<M> && (isRaw<R> || isNothing<R>) && neverFails<E>) ||
                                   (isNothing<M> && isRaw<R> && neverFails<E>);
} // namespace detail

// A message kind: its name on the wire and, as types, its message, reply and error. A
// message or reply is a codable value, a raw XPC object or Nothing; the error is a codable
// error type or Never.
template <class M, class R, class E>
  requires detail::validShape<M, R, E>
class XPCPath {
public:
  using Message = M;
  using Reply = R;
  using Error = E;
  // What a handler returns and a send yields on success.
  using ReplyValue = std::conditional_t<detail::isNothing<R>, void, R>;
  // What a waiting send returns: the reply or the kind's own error.
  using SendResult = ZVFoundation::Result<ReplyValue, E>;

  static constexpr bool hasMessage = !detail::isNothing<M>;
  // No reply value and nothing to report: the server sends nothing back.
  static constexpr bool isOneWay = detail::isNothing<R> && detail::neverFails<E>;

  explicit XPCPath(std::string identifier) : identifier_(std::move(identifier)) {}

  const std::string& identifier() const noexcept { return identifier_; }
  const std::string& description() const noexcept { return identifier_; }

private:
  std::string identifier_;
};

} // namespace ZVXPC
