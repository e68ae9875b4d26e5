#pragma once

#include "ZVChannel/BodyDestination.h"
#include "ZVChannel/DiscontiguousData.h"
#include "ZVChannel/Message.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace ZVChannel {

// A complete FUSE request (header and body) with its own identifier, ready to
// be written. Fixed-size records share one allocation with the header; payload
// regions are attached without copying.
class Request final : public Message {
public:
  // One piece of a request body.
  class Part {
  public:
    using Initializer = std::function<void(std::span<std::byte>)>;

    // byteCount zero-filled bytes that the request allocates and initializer fills.
    static Part managed(std::ptrdiff_t byteCount, Initializer initializer = {});
    // One record of type T, zero-filled, then filled through fill(T&).
    template <class T>
    static Part managed(std::function<void(T&)> fill = {}) {
      static_assert(std::is_trivially_copyable_v<T>);
      return managed(static_cast<std::ptrdiff_t>(sizeof(T)),
                     [fill = std::move(fill)](std::span<std::byte> bytes) {
                       if (!fill) return;
                       T record;
                       std::memcpy(&record, bytes.data(), sizeof(T));
                       fill(record);
                       std::memcpy(bytes.data(), &record, sizeof(T));
                     });
    }
    // Regions sent as they are.
    static Part unmanaged(DiscontiguousData data);
    static Part unmanaged(const DiscontiguousData::RegionRef& region);

    std::ptrdiff_t count() const;
    bool isManaged() const { return managed_; }

  private:
    friend class Request;
    Part() = default;

    bool managed_ = false;
    std::ptrdiff_t byteCount_ = 0;
    Initializer initializer_;
    DiscontiguousData data_;
  };

  // The process-wide identifier counter: starts at 1 and never hands out 0.
  class Unique {
  public:
    explicit Unique(std::uint64_t start = 1) : next_(start == 0 ? 1 : start) {}
    std::uint64_t next();
    static Unique& shared();

  private:
    std::mutex lock_;
    std::uint64_t next_;
  };

  Request(std::uint32_t operation, std::uint64_t node, std::uint32_t user, std::uint32_t group,
          std::uint32_t process, std::vector<Part> parts = {});
  template <class... Parts>
    requires(sizeof...(Parts) > 0 && (std::is_same_v<std::decay_t<Parts>, Part> && ...))
  Request(std::uint32_t operation, std::uint64_t node, std::uint32_t user, std::uint32_t group,
          std::uint32_t process, Parts&&... parts)
      : Request(operation, node, user, group, process,
                makeParts(std::forward<Parts>(parts)...)) {}

  // DESTROY and STATFS of the root, each with a fresh identifier.
  static Request destroy();
  static Request statfs();

  std::uint64_t unique() const { return unique_; }
  const DiscontiguousData& data() const override { return data_; }

  // Where the reply's body may be received: a body that fits and comes with
  // no error is received straight into these bytes and its reply refers to
  // them; any other reply goes as without one.
  void setReplyDestination(BodyDestination destination) { replyDestination_ = std::move(destination); }
  // Taken by whoever waits for the reply, so that nothing else keeps the
  // bytes lent once the reply is done with them.
  std::optional<BodyDestination> takeReplyDestination() { return std::exchange(replyDestination_, std::nullopt); }

private:
  template <class... Parts>
  static std::vector<Part> makeParts(Parts&&... parts) {
    std::vector<Part> list;
    list.reserve(sizeof...(Parts));
    (list.push_back(std::forward<Parts>(parts)), ...);
    return list;
  }

  std::uint64_t unique_;
  DiscontiguousData data_;
  std::optional<BodyDestination> replyDestination_;
};

} // namespace ZVChannel
