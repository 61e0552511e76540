// timeoutConn: a connection on which every single read and write must make progress within a
// fixed time.
//
// Read and Write first move the deadline of their direction to now plus the timeout, so a peer
// that stays silent longer than that fails the pending read, even in the middle of a call. A
// deadline that the caller sets (SetDeadline, SetReadDeadline, SetWriteDeadline) passes
// through and stays in force: the timeout never moves the deadline past it. Everything else
// passes straight through. Thread rules are those of the wrapped Conn.
#pragma once

#include <memory>
#include <mutex>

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
  Error SetDeadline(rpc::Deadline d) override;
  Error SetReadDeadline(rpc::Deadline d) override;
  Error SetWriteDeadline(rpc::Deadline d) override;
  void SetInterrupted(bool on) override { conn_->SetInterrupted(on); }

 private:
  // Now plus the timeout, or the caller's deadline when that comes first.
  rpc::Deadline Next(const rpc::Deadline& caller) const;

  std::unique_ptr<rpc::Conn> conn_;
  Duration timeout_;
  std::mutex mu_;
  rpc::Deadline read_deadline_, write_deadline_;  // the caller's, guarded by mu_
};

}  // namespace moxel::transport
