#pragma once
// The one owner type for file and socket descriptors: closed exactly once, on
// every path, when the owner goes.

#include <utility>

namespace sdr::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives the descriptor up without closing it.
  int Release() noexcept { return std::exchange(fd_, -1); }
  // Closes the held descriptor (errors ignored) and holds fd instead.
  void Reset(int fd = -1) noexcept;
  // Closes now; 0, or the errno of close() for callers that report it.
  int Close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace sdr::platform
