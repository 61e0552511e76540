/*
 * Opens RPC connections to nodes over TLS and tells observers how the dials to nodes ended. The
 * three dialling methods differ in the TLS option they build, then share Dial, which adds the
 * timeouts and the wrapped TCP connection. On failure they look at the caller's context first, so
 * a cancellation comes back unwrapped. Nothing changes after construction, so WithObservers builds
 * a new object and the const methods need no lock.
 */
#include "transport/transport.h"

#include "metrics/registry.h"
#include "metrics/timed.h"
#include "transport/handshake_capture.h"
#include "transport/timeout_conn.h"

namespace moxel::transport {
namespace {

// The scope is looked up on first use and kept by reference; initialisation of a local static is
// thread-safe.
metrics::Scope& Mon() {
  static metrics::Scope& scope = metrics::Default().Scope("transport");
  return scope;
}

class Transport final : public Client {
 public:
  Transport(std::shared_ptr<const tlsopts::Options> tls_opts,
            std::vector<std::shared_ptr<Observer>> observers, Timeouts timeouts)
      : tlsOpts_(std::move(tls_opts)), observers_(std::move(observers)), timeouts_(timeouts) {}

  void AlertFail(const Context& ctx, const node::Node& node, const Error& err) const override {
    metrics::Timed(Mon(), "AlertFail", [&] {
      // Runs inside the dial call, so a slow observer delays the result of DialNode or
      // FetchPeerIdentity. No null check is needed: the list starts empty and WithObservers skips
      // null entries.
      for (const auto& o : observers_) o->ConnFailure(ctx, node, err);
      return Error();
    });
  }

  void AlertSuccess(const Context& ctx, const node::Node& node) const override {
    metrics::Timed(Mon(), "AlertSuccess", [&] {
      for (const auto& o : observers_) o->ConnSuccess(ctx, node);
      return Error();
    });
  }

  Result<std::unique_ptr<rpc::ClientConn>> DialAddress(
      const Context& ctx, const std::string& address,
      const std::vector<rpc::DialOption>& opts) const override {
    return metrics::Timed(Mon(), "DialAddress", [&]() -> Result<std::unique_ptr<rpc::ClientConn>> {
      auto sec = tlsOpts_->DialUnverifiedIDOption();
      if (!sec) return Fail(sec.error());
      auto conn = Dial(ctx, address, *sec, opts);
      if (!conn) {
        // Asks the caller's context, not the one Dial derives from it. When only the dial timeout
        // expires, ctx has no error and the failure is wrapped as a transport error.
        if (Error cerr = ctx.Err()) return Fail(cerr);
        return Fail(ErrTransport.Wrap(conn.error()));
      }
      return conn;
    });
  }

  Result<std::unique_ptr<rpc::ClientConn>> DialNode(
      const Context& ctx, const node::Node& node,
      const std::vector<rpc::DialOption>& opts) const override {
    return metrics::Timed(
        Mon(), "DialNode",
        [&](metrics::TaskTimer& task) -> Result<std::unique_ptr<rpc::ClientConn>> {
          // A missing address or an unreadable ID fails before anything is dialled, so observers
          // hear nothing of it.
          if (!node.has_address() || node.address().address().empty()) {
            return Fail(ErrTransport.New("no address"));
          }
          auto id = NodeID(node);
          if (!id) return Fail(id.error());
          task.Tag("node: " + id->String().substr(0, 8));
          auto sec = tlsOpts_->DialOption(*id);
          if (!sec) return Fail(sec.error());
          auto conn = Dial(ctx, node.address().address(), *sec, opts);
          if (!conn) {
            // Must come before AlertFail, or a caller giving up would be reported as a failure of
            // the node. Observers get the dial error itself, the caller gets it wrapped.
            if (Error cerr = ctx.Err()) return Fail(cerr);
            AlertFail(ctx, node, conn.error());
            return Fail(ErrTransport.Wrap(conn.error()));
          }
          AlertSuccess(ctx, node);
          return conn;
        });
  }

  Result<identity::PeerIdentity> FetchPeerIdentity(
      const Context& ctx, const node::Node& node,
      const std::vector<rpc::DialOption>& opts) const override {
    return metrics::Timed(
        Mon(), "FetchPeerIdentity",
        [&](metrics::TaskTimer& task) -> Result<identity::PeerIdentity> {
          if (!node.has_address() || node.address().address().empty()) {
            return Fail(ErrTransport.New("no address"));
          }
          auto id = NodeID(node);
          if (!id) return Fail(id.error());
          task.Tag("node: " + id->String().substr(0, 8));
          // A zero ID names no peer to verify, so it is refused before the TLS configuration is
          // built.
          if (id->IsZero()) return Fail(tlsopts::ErrTLSOpts.New("no ID specified for DialOption"));
          auto creds = rpc::NewTLS(tlsOpts_->ClientTLSConfig(*id));
          if (!creds) return Fail(creds.error());
          // Shared with the dial options, so the handshake result can still be read here once Dial
          // has returned.
          auto capture = std::make_shared<handshakeCapture>(*creds);
          auto conn =
              Dial(ctx, node.address().address(), rpc::WithTransportCredentials(capture), opts);
          if (!conn) {
            if (Error cerr = ctx.Err()) return Fail(cerr);
            AlertFail(ctx, node, conn.error());
            return Fail(ErrTransport.Wrap(conn.error()));
          }
          // The connection served only for its handshake. A close error is held back until the
          // identity is worked out, so that both errors can be reported together.
          Error close_err = (*conn)->Close();
          // Reports the connection, not the identity: a peer whose chain turns out too short below
          // still counts as a success for observers.
          AlertSuccess(ctx, node);

          auto info = capture->AuthInfo();
          auto tls = std::dynamic_pointer_cast<const rpc::TLSInfo>(info);
          Result<identity::PeerIdentity> result;
          // The cast gives null both when nothing was captured and when the information is of
          // another type; the message tells the two apart.
          if (!tls) {
            result = Fail(ErrTransport.New("unknown capture info %T",
                                           info ? info->TypeName() : std::string("<nil>")));
          } else if (tls->peer_certificates.size() < 2) {
            result = Fail(ErrTransport.New("invalid certificate chain"));
          } else {
            // The parsed chain is used only when it covers every certificate the peer sent. With
            // two raw certificates and an empty parsed chain, the raw ones are parsed instead.
            result = tls->peer_chain.size() == tls->peer_certificates.size()
                         ? identity::PeerIdentityFromChain(tls->peer_chain)
                         : PeerFromRaw(tls->peer_certificates);
          }
          // A failed close fails the call even when the identity was read; if both went wrong, the
          // error combines them.
          if (close_err) {
            Error combined = Combine({result ? Error() : result.error(), close_err});
            return Fail(combined);
          }
          if (!result) return Fail(result.error());
          return result;
        });
  }

  std::shared_ptr<const identity::FullIdentity> Identity() const override {
    return tlsOpts_->Ident;
  }

  std::shared_ptr<Client> WithObservers(
      std::vector<std::shared_ptr<Observer>> observers) const override {
    // Works on a copy, so this transport keeps its own list. Observers [a] extended with [null, b]
    // give [a, b].
    auto all = observers_;
    for (auto& o : observers) {
      if (o) all.push_back(std::move(o));
    }
    return std::make_shared<Transport>(tlsOpts_, std::move(all), timeouts_);
  }

 private:
  static Result<nodeid::NodeID> NodeID(const node::Node& node) {
    const std::string& raw = node.id();
    // Passes the size explicitly, since the ID is raw bytes and may contain zeros.
    return nodeid::NodeIDFromBytes({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()});
  }

  // Keeps the order of the certificates; one that does not parse fails the whole chain.
  static Result<identity::PeerIdentity> PeerFromRaw(const rpc::RawCerts& raw) {
    std::vector<crypto::Certificate> chain;
    for (const auto& der : raw) {
      auto cert = crypto::Certificate::Parse(der);
      if (!cert) return Fail(cert.error());
      chain.push_back(std::move(*cert));
    }
    return identity::PeerIdentityFromChain(chain);
  }

  // Dials with the security option, a fail-fast rule for errors a retry cannot cure, and a
  // dialler whose connections limit every read and write to the request timeout. A peer that
  // sends a byte now and then keeps every read within that limit, so each call is limited to
  // the request timeout as a whole as well. The dial deadline bounds only the dial; the
  // connection outlives it.
  Result<std::unique_ptr<rpc::ClientConn>> Dial(const Context& ctx, const std::string& address,
                                                const rpc::DialOption& security,
                                                const std::vector<rpc::DialOption>& extra) const {
    // A local copy lets the dialler capture the value rather than this, so it does not depend on
    // the Transport's lifetime.
    Duration request = timeouts_.Request;
    rpc::Dialer dialer = [request](const Context& dctx,
                                   const std::string& addr) -> Result<std::unique_ptr<rpc::Conn>> {
      auto conn = rpc::DialTCP(dctx, addr);
      if (!conn) return Fail(conn.error());
      // Wraps the plain TCP connection, beneath TLS, so the limit also covers the reads and writes
      // of the handshake.
      return std::unique_ptr<rpc::Conn>(new timeoutConn(std::move(*conn), request));
    };
    std::vector<rpc::DialOption> opts = {security, rpc::FailOnNonTempDialError(true),
                                         rpc::WithContextDialer(dialer),
                                         rpc::WithCallTimeout(request)};
    opts.insert(opts.end(), extra.begin(), extra.end());
    // Derived from ctx, so the dial ends at whichever comes first, the caller's cancellation or
    // the dial timeout. cancel may run only after DialContext has returned, as it would otherwise
    // abort the dial.
    auto [dctx, cancel] =
        WithTimeout(ctx, std::chrono::duration_cast<Context::Clock::duration>(timeouts_.Dial));
    auto conn = rpc::DialContext(dctx, address, opts);
    cancel();
    return conn;
  }

  std::shared_ptr<const tlsopts::Options> tlsOpts_;
  std::vector<std::shared_ptr<Observer>> observers_;
  Timeouts timeouts_;
};

}  // namespace

std::shared_ptr<Client> NewClient(std::shared_ptr<const tlsopts::Options> tls_opts) {
  // The empty Timeouts holds two zeros, which become the defaults.
  return NewClientWithTimeouts(std::move(tls_opts), {});
}

std::shared_ptr<Client> NewClientWithTimeouts(std::shared_ptr<const tlsopts::Options> tls_opts,
                                              Timeouts timeouts) {
  // Each limit is defaulted on its own: a Request of 5 s with a Dial of zero gives 5 s and 20 s.
  // This also keeps the timeout passed to timeoutConn positive, as its constructor requires.
  if (timeouts.Request <= Duration::zero()) timeouts.Request = kDefaultTimeout;
  if (timeouts.Dial <= Duration::zero()) timeouts.Dial = kDefaultTimeout;
  return std::make_shared<Transport>(std::move(tls_opts), std::vector<std::shared_ptr<Observer>>{},
                                     timeouts);
}

}  // namespace moxel::transport
