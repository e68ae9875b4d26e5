#pragma once

#include <new>
#include <utility>

namespace concurrency::detail {

// Storage for a process-wide object that is never destroyed, so that worker
// threads still running at exit never meet a destroyed executor.
template <class T> class Immortal {
public:
  template <class... Args> explicit Immortal(Args&&... args) { ::new (storage_) T(std::forward<Args>(args)...); }
  Immortal(const Immortal&) = delete;
  Immortal& operator=(const Immortal&) = delete;

  T& get() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

} // namespace concurrency::detail
