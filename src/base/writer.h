// Byte sinks.
//
// A Writer accepts bytes and reports a failure as an Error, so that encoders (PEM blocks, chains)
// can write to memory or to a file through one interface. A Writer is used by one thread at a
// time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace moxel {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  virtual Error Write(std::span<const uint8_t> data) = 0;

  Error Write(std::string_view text) {
    return Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
};

// A Writer that appends to a byte vector it does not own; it never fails.
class BytesWriter final : public Writer {
 public:
  explicit BytesWriter(std::vector<uint8_t>& out) : out_(out) {}
  using Writer::Write;
  Error Write(std::span<const uint8_t> data) override {
    out_.insert(out_.end(), data.begin(), data.end());
    return Error();
  }

 private:
  std::vector<uint8_t>& out_;
};

// Writes all of data to the open descriptor fd, retrying short writes and interrupted calls; 0,
// or the errno of the write that failed. Every writer of files and pipes here goes through it.
int WriteAll(int fd, std::span<const uint8_t> data);
inline int WriteAll(int fd, std::string_view text) {
  return WriteAll(
      fd, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// A Writer to an open file descriptor it does not own (for example 1, standard output), through
// WriteAll. Given a context, it never blocks past the context's end: while the descriptor cannot
// take more (a pipe whose reader does not read), it waits in short slices and fails with the
// context's error once that is done.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  FdWriter(int fd, const Context& ctx) : fd_(fd), ctx_(&ctx) {}
  using Writer::Write;
  Error Write(std::span<const uint8_t> data) override;

 private:
  int fd_;
  const Context* ctx_ = nullptr;
};

}  // namespace moxel
