// A bare HTTP/2 client for tests that need to behave as other clients do not: many streams at
// once regardless of the server's limit, grpc-timeout chosen freely, no answer awaited in order.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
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

}  // namespace moxel::rpc::testing
