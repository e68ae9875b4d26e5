#pragma once

#include "ZVFoundation/AsyncProtected.h"

#include "concurrency/Task.h"

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace ZVFoundation {

// An asynchronous iterator that any number of tasks may share: copies draw from
// one sequence, next() calls are served one at a time in arrival order and each
// element reaches exactly one caller. After the end every call returns nothing at
// once; an exception from the wrapped iterator propagates and a later call asks
// the iterator again.
template <class Element>
class SendableAsyncIterator {
public:
  // `iterator` has an awaitable next() that yields std::optional<Element>.
  template <class Iterator>
  explicit SendableAsyncIterator(Iterator iterator) {
    auto shared = std::make_shared<AsyncProtected<Shared<Iterator>>>(Shared<Iterator>{std::move(iterator), false});
    produce_ = [shared] { return produce<Iterator>(shared); };
  }

  concurrency::Task<std::optional<Element>> next() const { return produce_(); }

private:
  template <class Iterator>
  struct Shared {
    Iterator iterator;
    bool finished;
  };

  // A plain function so the task's frame holds the shared pair, whatever becomes of
  // the iterator copy that started it.
  template <class Iterator>
  static concurrency::Task<std::optional<Element>> produce(std::shared_ptr<AsyncProtected<Shared<Iterator>>> shared) {
    // Awaited objects are named: g++ 12 mishandles some temporaries of a co_await.
    auto take = [](Shared<Iterator>& pair) -> concurrency::Task<std::optional<Element>> {
      if (pair.finished) co_return std::nullopt;
      auto nextElement = pair.iterator.next();
      std::optional<Element> element = co_await nextElement;
      if (!element) pair.finished = true;
      co_return element;
    };
    auto section = shared->withLock(std::move(take));
    co_return co_await std::move(section);
  }

  std::function<concurrency::Task<std::optional<Element>>()> produce_;
};

} // namespace ZVFoundation
