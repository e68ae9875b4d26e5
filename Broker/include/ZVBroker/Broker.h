#pragma once

#include "ZVBroker/BrokerError.h"

#include "ZVFoundation/TaskDeferred.h"

#include "concurrency/Cancellation.h"
#include "concurrency/CancellationError.h"
#include "concurrency/Continuation.h"
#include "concurrency/SerialExecutor.h"
#include "concurrency/Task.h"
#include "concurrency/TaskHandle.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace ZVBroker {

// Pairs one advertiser with one discoverer per key. Whichever comes first waits, until its
// counterpart arrives, a newer waiter of its own side replaces it (BrokerError::overridden),
// its deadline passes (BrokerError::timeout) or its task is cancelled (CancellationError:
// the party has gone, so it must never be matched).
//
// Every change of the table runs as a job of one serial executor; a waiting call holds no
// executor while it waits, so any number of keys may wait at once. Waiting calls resume on
// the executor they were running on. Key needs operator<; Value is copied once into the
// table and moved out to the discoverer.
//
// The broker must outlive its waiting calls; destroying it fails whoever still waits with
// CancellationError and waits for its timers to end.
template <class Key, class Value> class Broker {
public:
  using Error = BrokerError;

  Broker() = default;
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  ~Broker() {
    std::vector<concurrency::TaskHandle<void>> timers;
    executor_.sync([&] {
      for (auto& [key, entry] : states_) {
        if (entry.timer) timers.push_back(*entry.timer);
        entry.timer.reset();
        entry.fail(std::make_exception_ptr(concurrency::CancellationError()));
      }
      states_.clear();
    });
    for (auto& timer : timers) {
      timer.cancel();
      try {
        timer.wait();
      } catch (...) {
        // A cancelled timer ends with CancellationError; that is its normal end.
      }
    }
    // A timer that woke just before it was cancelled may have queued its expiry.
    executor_.sync([] {});
  }

  // Offers `value` under `key`; returns once a discoverer took it.
  template <class Clock>
  concurrency::Task<void> advertise(Key key, Value value, std::optional<typename Clock::time_point> deadline, Clock) {
    auto waiter = std::make_shared<Waiter>();
    concurrency::Continuation<void> continuation;
    auto wait = [&]() -> concurrency::Task<void> {
      executor_.async([this, key, value = std::move(value), continuation, deadline, waiter]() mutable {
        advertiseOnExecutor<Clock>(std::move(key), std::move(value), continuation, deadline, waiter);
      });
      auto resumed = continuation.operator co_await();
      co_await resumed;
    };
    auto onCancel = [this, key, waiter] { dropLater(key, waiter); };
    auto guarded = concurrency::withCancellationHandler(std::move(wait), std::move(onCancel));
    co_await std::move(guarded);
  }

  // The value advertised under `key`.
  template <class Clock>
  concurrency::Task<Value> discover(Key key, std::optional<typename Clock::time_point> deadline, Clock) {
    auto waiter = std::make_shared<Waiter>();
    concurrency::Continuation<Value> continuation;
    auto wait = [&]() -> concurrency::Task<Value> {
      executor_.async([this, key, continuation, deadline, waiter]() mutable {
        discoverOnExecutor<Clock>(std::move(key), continuation, deadline, waiter);
      });
      auto resumed = continuation.operator co_await();
      co_return co_await resumed;
    };
    auto onCancel = [this, key, waiter] { dropLater(key, waiter); };
    auto guarded = concurrency::withCancellationHandler(std::move(wait), std::move(onCancel));
    co_return co_await std::move(guarded);
  }

  // How many keys have a waiting party (for tests and diagnostics).
  std::size_t waitingCount() {
    return executor_.sync([&] { return states_.size(); });
  }

private:
  // What a waiting call shares with its cancellation handler.
  struct Waiter {
    std::atomic<bool> cancelled = false;
    std::uint64_t serial = 0; // set on the executor when the entry is registered
  };

  struct Advertising {
    Value value;
    concurrency::Continuation<void> continuation;
  };
  struct Discovering {
    concurrency::Continuation<Value> continuation;
  };

  struct Entry {
    std::variant<Advertising, Discovering> state;
    std::uint64_t serial = 0;
    std::optional<concurrency::TaskHandle<void>> timer;

    // Resumes the waiting party with `error`; the entry must be dropped right after.
    void fail(std::exception_ptr error) {
      std::visit([&](auto& party) { party.continuation.resumeThrowing(error); }, state);
    }
  };

  template <class Clock>
  void advertiseOnExecutor(Key key, Value value, concurrency::Continuation<void> continuation,
                           std::optional<typename Clock::time_point> deadline, const std::shared_ptr<Waiter>& waiter) {
    if (waiter->cancelled) {
      continuation.resumeThrowing(concurrency::CancellationError());
      return;
    }
    if (auto found = states_.find(key); found != states_.end()) {
      if (auto* discovering = std::get_if<Discovering>(&found->second.state)) {
        auto taker = discovering->continuation;
        deregister(key);
        taker.resume(std::move(value));
        continuation.resume();
        return;
      }
      found->second.fail(std::make_exception_ptr(BrokerError(BrokerError::Case::overridden)));
    }
    registerEntry<Clock>(key, Advertising{std::move(value), continuation}, deadline, waiter);
  }

  template <class Clock>
  void discoverOnExecutor(Key key, concurrency::Continuation<Value> continuation,
                          std::optional<typename Clock::time_point> deadline, const std::shared_ptr<Waiter>& waiter) {
    if (waiter->cancelled) {
      continuation.resumeThrowing(concurrency::CancellationError());
      return;
    }
    if (auto found = states_.find(key); found != states_.end()) {
      if (auto* advertising = std::get_if<Advertising>(&found->second.state)) {
        Value value = std::move(advertising->value);
        auto advertiser = advertising->continuation;
        deregister(key);
        advertiser.resume();
        continuation.resume(std::move(value));
        return;
      }
      found->second.fail(std::make_exception_ptr(BrokerError(BrokerError::Case::overridden)));
    }
    registerEntry<Clock>(key, Discovering{continuation}, deadline, waiter);
  }

  // Replaces the key's entry (whose party has been resumed already) and arms its timer.
  template <class Clock>
  void registerEntry(const Key& key, std::variant<Advertising, Discovering> state,
                     std::optional<typename Clock::time_point> deadline, const std::shared_ptr<Waiter>& waiter) {
    deregister(key);
    std::uint64_t serial = ++lastSerial_;
    waiter->serial = serial;
    Entry entry{std::move(state), serial, std::nullopt};
    if (deadline) {
      entry.timer = ZVFoundation::deferred(*deadline, std::nullopt, Clock{}, std::nullopt,
                                           [this, key, serial]() -> concurrency::Task<void> {
                                             executor_.async([this, key, serial] {
                                               end(key, serial, std::make_exception_ptr(
                                                                    BrokerError(BrokerError::Case::timeout)));
                                             });
                                             co_return;
                                           });
    }
    states_.insert_or_assign(key, std::move(entry));
  }

  // Removes the key's entry and cancels its timer without resuming its party.
  void deregister(const Key& key) {
    auto found = states_.find(key);
    if (found == states_.end()) return;
    if (found->second.timer) found->second.timer->cancel();
    states_.erase(found);
  }

  // Fails the entry registered as `serial` when it is still the key's entry; a timer or a
  // cancellation that comes after its entry was replaced or matched does nothing.
  void end(const Key& key, std::uint64_t serial, std::exception_ptr error) {
    auto found = states_.find(key);
    if (found == states_.end() || found->second.serial != serial) return;
    if (found->second.timer) found->second.timer->cancel();
    Entry entry{std::move(found->second.state), serial, std::nullopt};
    states_.erase(found);
    entry.fail(std::move(error));
  }

  // From the cancelling thread: the waiter's own entry, if registered by then, is failed on
  // the executor; a registration that comes later sees the flag and fails at once.
  void dropLater(const Key& key, const std::shared_ptr<Waiter>& waiter) {
    waiter->cancelled = true;
    executor_.async([this, key, waiter] {
      if (waiter->serial != 0) end(key, waiter->serial, std::make_exception_ptr(concurrency::CancellationError()));
    });
  }

  concurrency::SerialExecutor executor_{"io.zelvoxa.variant.orvelfs.broker"};
  // Only touched by jobs of executor_.
  std::map<Key, Entry> states_;
  std::uint64_t lastSerial_ = 0;
};

} // namespace ZVBroker
