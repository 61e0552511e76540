// handshakeCapture: TLS credentials that remember what the last successful handshake learned.
//
// Handshakes run on whichever thread dials, so the captured information is guarded by a lock.
#pragma once

#include <memory>
#include <mutex>

#include "rpc/credentials.h"

namespace moxel::transport {

class handshakeCapture final : public rpc::TransportCredentials {
 public:
  explicit handshakeCapture(std::shared_ptr<rpc::TransportCredentials> creds)
      : creds_(std::move(creds)) {}

  Result<rpc::Handshake> ClientHandshake(const Context& ctx, const std::string& authority,
                                         std::unique_ptr<rpc::Conn> raw) override;
  Result<rpc::Handshake> ServerHandshake(const Context& ctx,
                                         std::unique_ptr<rpc::Conn> raw) override;
  rpc::ProtocolInfo Info() const override { return creds_->Info(); }
  std::shared_ptr<rpc::TransportCredentials> Clone() const override { return creds_->Clone(); }
  Error OverrideServerName(const std::string& name) override {
    return creds_->OverrideServerName(name);
  }

  // The authentication information of the last successful handshake, or null.
  std::shared_ptr<const rpc::AuthInfo> AuthInfo() const;

 private:
  void Store(const Result<rpc::Handshake>& hs);

  std::shared_ptr<rpc::TransportCredentials> creds_;
  mutable std::mutex mu_;
  std::shared_ptr<const rpc::AuthInfo> authInfo_;
};

}  // namespace moxel::transport
