// timeoutConn: a connection on which every single read and write must make progress within a
// fixed time.
//
// Read and Write first move the deadline of their direction to now plus the timeout, so a peer
// that stays silent longer than that fails the pending read, even in the middle of a call.
// Everything else passes straight through. Thread rules are those of the wrapped Conn.
#pragma once

#include <memory>

#include "base/duration.h"
#include "rpc/conn.h"

namespace moxel::transport {

class timeoutConn final : public rpc::Conn {
 public:
  // timeout must be positive: a zero timeout would fail every read at once.
  timeoutConn(std::unique_ptr<rpc::Conn> conn, Duration timeout)
      : conn_(std::move(conn)), timeout_(timeout) {}

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> Write(std::span<const uint8_t> data) override;
  Error Close() override { return conn_->Close(); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(rpc::Deadline d) override { return conn_->SetDeadline(d); }
  Error SetReadDeadline(rpc::Deadline d) override { return conn_->SetReadDeadline(d); }
  Error SetWriteDeadline(rpc::Deadline d) override { return conn_->SetWriteDeadline(d); }
  void SetInterrupted(bool on) override { conn_->SetInterrupted(on); }

 private:
  std::unique_ptr<rpc::Conn> conn_;
  Duration timeout_;
};

}  // namespace moxel::transport
