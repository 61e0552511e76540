/*
 * Each call turns the timeout into a fresh absolute deadline on the wrapped connection, then does
 * the I/O there.
 */
#include "transport/timeout_conn.h"

namespace moxel::transport {

Result<size_t> timeoutConn::Read(std::span<uint8_t> buf) {
  auto deadline = rpc::Clock::now() + std::chrono::duration_cast<rpc::Clock::duration>(timeout_);
  // This replaces a deadline the caller set through SetReadDeadline.
  if (Error err = conn_->SetReadDeadline(deadline)) return Fail(err);
  return conn_->Read(buf);
}

Result<size_t> timeoutConn::Write(std::span<const uint8_t> data) {
  auto deadline = rpc::Clock::now() + std::chrono::duration_cast<rpc::Clock::duration>(timeout_);
  if (Error err = conn_->SetWriteDeadline(deadline)) return Fail(err);
  return conn_->Write(data);
}

}  // namespace moxel::transport
