#pragma once

namespace sharedfilelist {

// Owns one descriptor and closes it once.
class UniqueFd {
public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept;
  // Closes now and reports whether close succeeded (a failed close of a written
  // file means its data may be lost).
  bool close() noexcept;

private:
  int fd_ = -1;
};

} // namespace sharedfilelist
