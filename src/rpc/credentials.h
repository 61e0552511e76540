// Transport security for RPC connections: TLS over a Conn, with our own peer checks.
//
// TransportCredentials perform the handshake of one side of a connection. NewTLS makes them
// from a TLSConfig: TLS 1.2 at most, the platform's chain and host-name checks switched off, and
// the config's PeerCheck judging the peer's certificates as sent. A failed check fails the
// handshake; the check's error reaches the caller unchanged and marked not temporary.
// Credentials are immutable and may be shared by any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "crypto/certificate.h"
#include "crypto/key.h"
#include "rpc/conn.h"

namespace moxel::rpc {

// DER certificates, leaf first.
using RawCerts = std::vector<std::vector<uint8_t>>;

// Judges the peer's certificates, exactly as the peer sent them.
using PeerCheck = std::function<Error(const RawCerts& raw_certs)>;
// Judges them with the certificates that the handshake has already parsed, in the same order:
// no second decoding of the same bytes.
using PeerChainCheck =
    std::function<Error(const RawCerts& raw_certs, const std::vector<crypto::Certificate>& chain)>;

struct TLSConfig {
  // The certificate to present: DER, leaf first, with its private key. Empty: present none.
  RawCerts certificate_chain;
  // Shares the caller's key object; the secret is never copied.
  crypto::PrivateKey private_key;
  // Runs on every handshake in place of platform verification; may be empty (accept all).
  PeerCheck verify_peer;
  // Like verify_peer, given the parsed chain too; when set it runs instead of verify_peer.
  PeerChainCheck verify_peer_chain;
  // Server side: the client must present a certificate (of any issuer).
  bool require_client_cert = false;
  // Client side: the name sent in the handshake; empty means the dialled host.
  std::string server_name;
  // Application protocols offered (client) or accepted (server), in preference order.
  std::vector<std::string> next_protos;
};

// What a handshake learned about the peer.
class AuthInfo {
 public:
  virtual ~AuthInfo() = default;
  // "tls" for TLSInfo.
  virtual std::string AuthType() const = 0;
  // The type's name, for messages such as "unknown capture info %T".
  virtual std::string TypeName() const = 0;
};

class TLSInfo final : public AuthInfo {
 public:
  std::string AuthType() const override { return "tls"; }
  std::string TypeName() const override { return "rpc::TLSInfo"; }

  // The peer's certificates as sent, DER, leaf first, and the same parsed.
  RawCerts peer_certificates;
  std::vector<crypto::Certificate> peer_chain;
  std::string negotiated_protocol;
  std::string version;
};

struct ProtocolInfo {
  std::string security_protocol;
  std::string server_name;
};

struct Handshake {
  std::unique_ptr<Conn> conn;
  std::shared_ptr<const AuthInfo> auth;
};

class TransportCredentials {
 public:
  virtual ~TransportCredentials() = default;
  // Secures a dialled connection. `authority` is the dialled "host:port". The handshake ends
  // early with ctx's error when ctx is done.
  virtual Result<Handshake> ClientHandshake(const Context& ctx, const std::string& authority,
                                            std::unique_ptr<Conn> raw) = 0;
  // Secures an accepted connection.
  virtual Result<Handshake> ServerHandshake(const Context& ctx, std::unique_ptr<Conn> raw) = 0;
  virtual ProtocolInfo Info() const = 0;
  virtual std::shared_ptr<TransportCredentials> Clone() const = 0;
  // Sets the server name that the client sends.
  virtual Error OverrideServerName(const std::string& name) = 0;
};

// TLS credentials. Adds "h2" to the protocols offered when missing. A config whose key does not
// match its certificate fails here.
Result<std::shared_ptr<TransportCredentials>> NewTLS(TLSConfig config);

}  // namespace moxel::rpc
