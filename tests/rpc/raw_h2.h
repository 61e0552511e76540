// A bare HTTP/2 client for tests that need to behave as other clients do not: many streams at
// once regardless of the server's limit, grpc-timeout chosen freely, no answer awaited in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rpc/conn.h"

namespace moxel::rpc::testing {

struct RawResult {
  bool closed = false;
  uint32_t rst_code = 0;    // RST_STREAM error code, 0 when the stream ended normally
  std::string grpc_status;  // from the trailers (or a trailers-only answer); empty if none
  std::string grpc_message;
  std::string body;  // the framed response
};

class RawH2Client {
 public:
  // Takes a connection that is already secured (or plain) and sends the client preface.
  explicit RawH2Client(std::unique_ptr<Conn> conn);
  ~RawH2Client();

  // Exchanges settings: returns once the server's SETTINGS have arrived and been acknowledged,
  // so that the server applies its own limits to whatever follows.
  Error Settle();
  // Queues a gRPC unary request; returns its stream id. `timeout` is sent as grpc-timeout
  // unless empty.
  int32_t Submit(const std::string& path, const std::string& message, const std::string& timeout);
  // Sends and receives until every submitted stream has closed or the connection ends. Returns
  // the error that ended the connection, ok when all streams closed.
  Error Run();
  const std::map<int32_t, RawResult>& Results() const { return results_; }
  bool GoawayReceived() const { return goaway_; }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::map<int32_t, RawResult> results_;
  bool goaway_ = false;
  bool settings_ = false;
};

// HTTP/2 by hand, for peers that break the rules in ways a library will not: frames built and
// read byte by byte, and just enough HPACK (literals and indexed fields) to aim at a decoder.
struct Frame {
  uint8_t type = 0;
  uint8_t flags = 0;
  int32_t stream = 0;
  std::string payload;
};

std::string EncodeFrame(uint8_t type, uint8_t flags, int32_t stream, std::string_view payload);
// The client preface followed by a SETTINGS frame with these (id, value) pairs.
std::string ClientPreface(const std::vector<std::pair<uint16_t, uint32_t>>& settings = {});
// An HPACK integer with an n-bit prefix, the first byte's high bits set to `first`.
std::string HpackInt(uint8_t first, int prefix_bits, size_t value);
// A literal field: with incremental indexing (added to the peer's dynamic table) or without.
std::string HpackLiteral(std::string_view name, std::string_view value, bool index);
// The header block of a gRPC request to `path`, without a timeout.
std::string RequestBlock(std::string_view path);
// The 4-byte big-endian value of SETTINGS entry `id` in a SETTINGS payload, if present.
std::optional<uint32_t> SettingOf(const Frame& settings, uint16_t id);

class FrameConn {
 public:
  explicit FrameConn(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}
  Error Send(std::string_view bytes);
  // The next frame; fails when the connection ends or nothing arrives before `wait` passes.
  Result<Frame> Next(std::chrono::steady_clock::duration wait);
  // Reads frames until one matches, answering SETTINGS and PING as a client must.
  Result<Frame> Until(const std::function<bool(const Frame&)>& want,
                      std::chrono::steady_clock::duration wait);
  Conn& conn() { return *conn_; }

 private:
  std::unique_ptr<Conn> conn_;
  std::string buf_;
};

}  // namespace moxel::rpc::testing
