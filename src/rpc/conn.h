// Byte-stream connections with deadlines: the seam under TLS and HTTP/2.
//
// A Conn is one bidirectional byte stream. Read and Write block until they make progress, the
// deadline set for that direction passes (a temporary ErrIOTimeout), the connection is
// interrupted (reads only: ErrInterrupted while SetInterrupted(true) holds; writes are bounded by
// their deadline alone, so that a TLS record is never cut in half), or the stream fails. One
// thread may read while another writes; each direction serves one thread at a time.
// SetInterrupted may be called from any thread, at any time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace moxel::rpc {

using Clock = std::chrono::steady_clock;
// A deadline; nullopt means none.
using Deadline = std::optional<Clock::time_point>;

// The peer closed its side: Read returns this once all data has been read.
inline constexpr ErrorClass ErrEOF{"EOF"};
// A deadline passed. Transparent: prints as "read tcp a->b: i/o timeout". Temporary.
inline constexpr ErrorClass ErrIOTimeout{""};
// The connection was interrupted by SetInterrupted(true). Transparent, temporary.
inline constexpr ErrorClass ErrInterrupted{""};
// Use of a closed connection.
inline constexpr ErrorClass ErrClosed{"use of closed network connection"};

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte into buf; ErrEOF at the end of the stream.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes at least one byte of data and returns how many were written.
  virtual Result<size_t> Write(std::span<const uint8_t> data) = 0;
  // Closes the stream; blocked calls return. Idempotent.
  virtual Error Close() = 0;

  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;

  virtual Error SetDeadline(Deadline d) = 0;
  virtual Error SetReadDeadline(Deadline d) = 0;
  virtual Error SetWriteDeadline(Deadline d) = 0;

  // While on, blocked and new reads fail at once with ErrInterrupted. Writes are not affected.
  virtual void SetInterrupted(bool on) = 0;
};

// Writes all of data, looping over partial writes.
Error WriteAll(Conn& conn, std::span<const uint8_t> data);

// Dials a TCP connection to "host:port" (IPv4, IPv6 in brackets, or a name). Honours ctx: a
// cancelled or expired context ends the dial with its error. Refused connections and similar
// failures are not temporary; timeouts are.
Result<std::unique_ptr<Conn>> DialTCP(const Context& ctx, std::string_view address);

// A listening TCP socket.
class Listener {
 public:
  // Listens on "host:port"; port 0 picks a free port.
  static Result<std::unique_ptr<Listener>> Listen(std::string_view address);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next connection; ErrClosed after Close. A connection accepted without the
  // descriptors it needs is closed at once and reported as this call's error.
  Result<std::unique_ptr<Conn>> Accept();
  // Stops listening; a blocked Accept returns. Safe from any thread.
  void Close();
  // The bound address, "host:port".
  std::string Addr() const;
  int Port() const;

 private:
  Listener(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
  int fd_;
  int wake_fd_;
};

}  // namespace moxel::rpc
