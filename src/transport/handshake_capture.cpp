/*
 * Both handshake directions delegate to the wrapped credentials and pass the outcome through Store
 * before returning it, so AuthInfo reports whichever success was stored last.
 */
#include "transport/handshake_capture.h"

namespace moxel::transport {

void handshakeCapture::Store(const Result<rpc::Handshake>& hs) {
  // A failed handshake leaves the earlier capture in place.
  if (!hs) return;
  std::lock_guard lock(mu_);
  authInfo_ = hs->auth;
}

Result<rpc::Handshake> handshakeCapture::ClientHandshake(const Context& ctx,
                                                         const std::string& authority,
                                                         std::unique_ptr<rpc::Conn> raw) {
  auto hs = creds_->ClientHandshake(ctx, authority, std::move(raw));
  Store(hs);
  return hs;
}

Result<rpc::Handshake> handshakeCapture::ServerHandshake(const Context& ctx,
                                                         std::unique_ptr<rpc::Conn> raw) {
  auto hs = creds_->ServerHandshake(ctx, std::move(raw));
  Store(hs);
  return hs;
}

// The returned pointer shares ownership, so it stays valid after a later handshake replaces
// authInfo_.
std::shared_ptr<const rpc::AuthInfo> handshakeCapture::AuthInfo() const {
  std::lock_guard lock(mu_);
  return authInfo_;
}

}  // namespace moxel::transport
