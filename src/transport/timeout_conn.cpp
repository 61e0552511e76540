/*
 * Re-arms the deadline of one direction before each read or write and then forwards the call. The
 * setters store the caller's deadline besides forwarding it, because the next Read or Write
 * replaces the deadline on the wrapped connection and must know the caller's limit.
 */
#include "transport/timeout_conn.h"

namespace moxel::transport {

// With a 20 s timeout, a caller deadline 5 s away is returned as it is, while one 60 s away gives
// now plus 20 s.
rpc::Deadline timeoutConn::Next(const rpc::Deadline& caller) const {
  auto d = rpc::Clock::now() + std::chrono::duration_cast<rpc::Clock::duration>(timeout_);
  if (caller && *caller < d) return caller;
  return d;
}

Result<size_t> timeoutConn::Read(std::span<uint8_t> buf) {
  rpc::Deadline caller;
  {
    // Held only for the copy, so a setter need not wait for a blocked read.
    std::lock_guard lock(mu_);
    caller = read_deadline_;
  }
  if (Error err = conn_->SetReadDeadline(Next(caller))) return Fail(err);
  return conn_->Read(buf);
}

Result<size_t> timeoutConn::Write(std::span<const uint8_t> data) {
  rpc::Deadline caller;
  {
    std::lock_guard lock(mu_);
    caller = write_deadline_;
  }
  if (Error err = conn_->SetWriteDeadline(Next(caller))) return Fail(err);
  return conn_->Write(data);
}

Error timeoutConn::SetDeadline(rpc::Deadline d) {
  {
    std::lock_guard lock(mu_);
    read_deadline_ = d;
    write_deadline_ = d;
  }
  return conn_->SetDeadline(d);
}

Error timeoutConn::SetReadDeadline(rpc::Deadline d) {
  {
    std::lock_guard lock(mu_);
    read_deadline_ = d;
  }
  return conn_->SetReadDeadline(d);
}

Error timeoutConn::SetWriteDeadline(rpc::Deadline d) {
  {
    std::lock_guard lock(mu_);
    write_deadline_ = d;
  }
  return conn_->SetWriteDeadline(d);
}

}  // namespace moxel::transport
