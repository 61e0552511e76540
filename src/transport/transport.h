// The transport: RPC client connections (gRPC over HTTP/2 over TLS) to other nodes.
//
// A Transport applies the TLS options of its identity, a dial time limit (TCP, TLS handshake and
// HTTP/2 set-up together), a per-read and per-write time limit on the TCP connection, and the
// same limit to each call as a whole (from its request to the end of its answer). Peers
// are reached by node (the peer must prove the node's ID), by bare address (any peer whose chain
// passes the checks), or by a one-shot handshake that only learns the peer's identity. A
// Transport is immutable and may be used from any number of threads; observers are called on
// the dialling thread, in order.
#pragma once

#include <memory>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "identity/records.h"
#include "node.pb.h"
#include "rpc/client.h"
#include "tlsopts/options.h"

namespace moxel::transport {

// "transport error".
inline constexpr ErrorClass ErrTransport{"transport error"};

struct Timeouts {
  // The limit of each single read and each single write on the connection, and of each call.
  Duration Request{};
  // The limit of establishing a connection, handshake and HTTP/2 set-up included.
  Duration Dial{};
};

inline constexpr Duration kDefaultTimeout = std::chrono::seconds(20);

class Observer {
 public:
  virtual ~Observer() = default;
  virtual void ConnSuccess(const Context& ctx, const node::Node& node) = 0;
  virtual void ConnFailure(const Context& ctx, const node::Node& node, const Error& err) = 0;
};

class Client {
 public:
  virtual ~Client() = default;

  // Calls ConnFailure / ConnSuccess of every observer in order.
  virtual void AlertFail(const Context& ctx, const node::Node& node, const Error& err) const = 0;
  virtual void AlertSuccess(const Context& ctx, const node::Node& node) const = 0;
  // Dials the address; the peer's chain must pass the checks, no node ID is required. A
  // cancelled ctx gives its error unchanged; other failures are transport errors.
  virtual Result<std::unique_ptr<rpc::ClientConn>> DialAddress(
      const Context& ctx, const std::string& address,
      const std::vector<rpc::DialOption>& opts = {}) const = 0;
  // Dials the node's address and requires the peer to prove the node's ID. Observers hear of
  // the outcome, except of a cancellation.
  virtual Result<std::unique_ptr<rpc::ClientConn>> DialNode(
      const Context& ctx, const node::Node& node,
      const std::vector<rpc::DialOption>& opts = {}) const = 0;
  // Connects as DialNode does, returns the peer's identity and closes the connection.
  virtual Result<identity::PeerIdentity> FetchPeerIdentity(
      const Context& ctx, const node::Node& node,
      const std::vector<rpc::DialOption>& opts = {}) const = 0;
  // The local identity.
  virtual std::shared_ptr<const identity::FullIdentity> Identity() const = 0;
  // A new transport sharing the TLS options and timeouts, with these observers after the
  // existing ones.
  virtual std::shared_ptr<Client> WithObservers(
      std::vector<std::shared_ptr<Observer>> observers) const = 0;
};

// A transport with 20-second dial and request timeouts and no observers.
std::shared_ptr<Client> NewClient(std::shared_ptr<const tlsopts::Options> tls_opts);
// The same with explicit timeouts; a zero (or negative) timeout means the 20-second default.
std::shared_ptr<Client> NewClientWithTimeouts(std::shared_ptr<const tlsopts::Options> tls_opts,
                                              Timeouts timeouts);

}  // namespace moxel::transport
