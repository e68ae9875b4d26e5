#pragma once

#include <new>
#include <utility>

namespace support {

// A static that is never destroyed: I/O and pool threads may still use it while the
// process exits.
template <class T> class Immortal {
public:
  template <class... Args> explicit Immortal(Args&&... args) { ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...); }
  Immortal(const Immortal&) = delete;
  Immortal& operator=(const Immortal&) = delete;
  T& get() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

} // namespace support
