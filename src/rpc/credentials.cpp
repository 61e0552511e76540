/*
 * Runs TLS over a Conn by giving OpenSSL a BIO that reads and writes that Conn, and leaves judging
 * the peer's certificates to the config's checks. NewTLS builds one client and one server SSL_CTX;
 * each handshake then wraps the raw stream in a TLSConn, completes it and returns it with what was
 * learned of the peer. Real causes bypass OpenSSL: the BIO functions and the verify callback store
 * an Error in the connection's state, and TLSConn looks there before OpenSSL's error queue. That
 * queue belongs to the thread, so it is cleared before each SSL call that does I/O.
 */
#include "rpc/credentials.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "base/address.h"

namespace moxel::rpc {
namespace {

// The failure of the I/O under a TLS session, kept so that callers see the real cause (a
// time-out, an interrupt, a reset) rather than OpenSSL's summary of it. During the handshake
// the records of one flight are gathered and sent with one write when OpenSSL flushes, instead
// of one system call (and one segment) per handshake message.
struct BioState {
  Conn* conn = nullptr;
  // Handshake, Read and Write clear this before each SSL call, so a value found afterwards belongs
  // to that call.
  Error last;
  bool gather = false;
  std::string pending;
};

// The buffer is emptied even when the write fails, so a broken flight is never sent twice. The
// callers must keep the returned error.
Error BioSendPending(BioState* st) {
  if (st->pending.empty()) return {};
  Error err = WriteAll(*st->conn,
                       {reinterpret_cast<const uint8_t*>(st->pending.data()), st->pending.size()});
  st->pending.clear();
  return err;
}

// While gathering, all len bytes are reported as written though none has left yet; a failure to
// send them shows up later, in BioRead or in a flush.
int BioWrite(BIO* b, const char* data, int len) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  // A retry flag left by an interrupted read would make SSL_get_error take a hard failure for "try
  // again".
  BIO_clear_retry_flags(b);
  if (st->gather) {
    st->pending.append(data, static_cast<size_t>(len));
    return len;
  }
  auto n = st->conn->Write({reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len)});
  if (!n) {
    st->last = n.error();
    return -1;
  }
  return static_cast<int>(*n);
}

int BioRead(BIO* b, char* data, int len) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  // Whatever was gathered goes out before waiting for the peer's answer to it.
  if (Error err = BioSendPending(st)) {
    st->last = err;
    return -1;
  }
  auto n = st->conn->Read({reinterpret_cast<uint8_t*>(data), static_cast<size_t>(len)});
  if (!n) {
    if (Is(n.error(), ErrEOF)) return 0;
    st->last = n.error();
    // An interrupt leaves the session intact: OpenSSL sees "try again" and the read can be
    // resumed after the interrupt is lifted.
    if (Is(n.error(), ErrInterrupted)) BIO_set_retry_read(b);
    return -1;
  }
  return static_cast<int>(*n);
}

// OpenSSL flushes at the end of a flight, which is what sends the gathered records. Every other
// command is answered with 0, meaning unsupported.
long BioCtrl(BIO* b, int cmd, long, void*) {
  if (cmd != BIO_CTRL_FLUSH) return 0;
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  if (Error err = BioSendPending(st)) {
    st->last = err;
    return 0;
  }
  return 1;
}

// OpenSSL refuses to read or write through a BIO that is not marked initialised. Its BioState is
// attached afterwards, in TLSConn::New.
int BioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// Built once, even when threads race to the first call, and kept for the life of the process
// because BIOs refer to it.
BIO_METHOD* ConnBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "moxel conn");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

// Per-handshake state reachable from the verify callback.
struct HandshakeState {
  // Borrowed from the credentials for the handshake alone; Run clears it so that the finished
  // connection keeps no pointer to an object it may outlive.
  const TLSConfig* cfg = nullptr;
  Error check_error;
  RawCerts peer_chain;
  std::vector<crypto::Certificate> parsed;
};

int StateIndex() {
  static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Replaces chain building and host-name checks: the peer's certificates go to our check as
// sent, leaf first. They are taken from the objects OpenSSL parsed for the handshake, keys
// included, so no byte of them is decoded twice.
int VerifyCallback(X509_STORE_CTX* xs, void*) {
  // The callback is given only the store context, so the path to our state is store context, then
  // SSL, then the SSL's StateIndex slot.
  SSL* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(xs, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* st = static_cast<HandshakeState*>(SSL_get_ex_data(ssl, StateIndex()));
  X509* leaf = X509_STORE_CTX_get0_cert(xs);
  STACK_OF(X509)* rest = X509_STORE_CTX_get0_untrusted(xs);
  st->peer_chain.clear();
  st->parsed.clear();
  Error parse_error;
  auto add = [&](X509* c) {
    auto cert = crypto::Certificate::FromX509(c);
    if (!cert) {
      if (!parse_error) {
        // Each add appends exactly one entry to peer_chain, so its size beforehand is the
        // certificate's index. If the second and third fail to parse, the error names index 1.
        parse_error = Error::New("unable to parse certificate at index %d: %v",
                                 st->peer_chain.size(), cert.error());
      }
      unsigned char* out = nullptr;
      int n = i2d_X509(c, &out);
      // The raw bytes are kept even for a certificate that did not parse. A failed encoding gives
      // a negative n, clamped to 0, and an empty entry holds the place.
      st->peer_chain.emplace_back(out, out + std::max(n, 0));
      OPENSSL_free(out);
      return;
    }
    st->peer_chain.emplace_back(cert->Raw().begin(), cert->Raw().end());
    st->parsed.push_back(std::move(*cert));
  };
  if (leaf != nullptr) add(leaf);
  for (int i = 0; rest != nullptr && i < sk_X509_num(rest); i++) {
    X509* c = sk_X509_value(rest, i);
    // The untrusted list can contain the leaf object too; comparing pointers keeps it from being
    // listed twice.
    if (c == leaf) continue;
    add(c);
  }
  const TLSConfig* cfg = st->cfg;
  Error err;
  if (cfg != nullptr && cfg->verify_peer_chain) {
    // A parse failure stops the check from running, so whenever it does run both lists have the
    // same length and order. The raw check below ignores parse failures.
    err = parse_error ? parse_error : cfg->verify_peer_chain(st->peer_chain, st->parsed);
  } else if (cfg != nullptr && cfg->verify_peer) {
    err = cfg->verify_peer(st->peer_chain);
  }
  if (err) {
    st->check_error = err;
    X509_STORE_CTX_set_error(xs, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

// Takes the oldest queued error, normally nearest the cause, and discards the rest.
std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(e);
  return reason != nullptr ? reason : Format("error %d", static_cast<long long>(e));
}

// Owns the raw stream and the SSL session. OpenSSL holds pointers to bio_ and hs_, so an object
// must stay at one address; New therefore returns it on the heap.
class TLSConn final : public Conn {
 public:
  // A TLS connection of ctx over raw; fails when OpenSSL cannot make the session or its BIO
  // (out of memory).
  static Result<std::unique_ptr<TLSConn>> New(std::unique_ptr<Conn> raw, SSL_CTX* ctx) {
    SSL* ssl = SSL_new(ctx);
    if (ssl == nullptr) return Fail(Error::New("tls: SSL_new: %s", OpenSSLError()));
    // From here the TLSConn owns ssl, so the failure return below frees it.
    std::unique_ptr<TLSConn> conn(new TLSConn(std::move(raw), ssl));
    BIO* b = BIO_new(ConnBioMethod());
    if (b == nullptr) return Fail(Error::New("tls: BIO_new: %s", OpenSSLError()));
    BIO_set_data(b, &conn->bio_);
    // With the same BIO for both directions SSL_set_bio takes over a single reference, and
    // SSL_free releases it.
    SSL_set_bio(ssl, b, b);
    SSL_set_ex_data(ssl, StateIndex(), &conn->hs_);
    return conn;
  }
  ~TLSConn() override { SSL_free(ssl_); }

  SSL* ssl() { return ssl_; }
  HandshakeState& hs() { return hs_; }

  // Runs the handshake; on failure the error that best explains it.
  Error Handshake(const Context& ctx) {
    Conn* raw = raw_.get();
    // A context cannot stop a blocked SSL call itself. Interrupting the raw read makes BioRead
    // fail with ErrInterrupted, which the loop below turns into the context's error.
    auto token = ctx.OnDone([raw] { raw->SetInterrupted(true); });
    bio_.gather = true;
    Error result;
    for (;;) {
      ERR_clear_error();
      bio_.last = {};
      int rc = SSL_do_handshake(ssl_);
      if (rc == 1) break;
      int e = SSL_get_error(ssl_, rc);
      // Tested first, since a rejected certificate also leaves a vaguer OpenSSL error behind.
      if (hs_.check_error) {
        result = hs_.check_error.WithTemporary(false);
        break;
      }
      if (bio_.last && Is(bio_.last, ErrInterrupted)) {
        result = ctx.Err() ? ctx.Err() : bio_.last;
        break;
      }
      if (bio_.last) {
        result = bio_.last;
        break;
      }
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        result = ErrEOF.Msg("").WithTemporary(true);
        break;
      }
      // A protocol failure or an alert from the peer: a retry meets the same answer.
      result = Error::New("tls: %s", OpenSSLError()).WithTemporary(false);
      break;
    }
    // A last flight (the server's Finished) may still be gathered.
    bio_.gather = false;
    if (Error err = BioSendPending(&bio_); err && !result) result = err;
    // The callback goes before the interrupt is lifted; in the other order a cancellation between
    // the two would leave the connection interrupted.
    ctx.RemoveCallback(token);
    raw->SetInterrupted(false);
    if (!result && ctx.Err()) result = ctx.Err();
    return result;
  }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return 0;
    // SSL_read takes an int, so a 3 GiB buffer is asked to fill at most 1 GiB; a short read is
    // within Conn's contract.
    int want = static_cast<int>(std::min<size_t>(buf.size(), 1 << 30));
    for (;;) {
      ERR_clear_error();
      bio_.last = {};
      int n = SSL_read(ssl_, buf.data(), want);
      if (n > 0) return static_cast<size_t>(n);
      int e = SSL_get_error(ssl_, n);
      if (e == SSL_ERROR_ZERO_RETURN) return Fail(ErrEOF.Msg(""));
      // Must come before the retry test: an interrupted read also shows as WANT_READ, and would
      // loop here instead of returning to the caller.
      if (bio_.last) return Fail(bio_.last);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return Fail(ErrEOF.Msg(""));
      return Fail(Error::New("tls: %s", OpenSSLError()));
    }
  }

  Result<size_t> Write(std::span<const uint8_t> data) override {
    if (data.empty()) return 0;
    int len = static_cast<int>(std::min<size_t>(data.size(), 1 << 30));
    for (;;) {
      ERR_clear_error();
      bio_.last = {};
      int n = SSL_write(ssl_, data.data(), len);
      if (n > 0) return static_cast<size_t>(n);
      int e = SSL_get_error(ssl_, n);
      if (bio_.last) return Fail(bio_.last);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
      return Fail(Error::New("tls: %s", OpenSSLError()));
    }
  }

  Error Close() override {
    if (!closed_) {
      closed_ = true;
      // A close_notify can only be sent once the handshake is done. The peer's own is not awaited,
      // as the raw stream is closed next.
      if (SSL_is_init_finished(ssl_)) {
        ERR_clear_error();
        SSL_shutdown(ssl_);
      }
    }
    return raw_->Close();
  }

  std::string LocalAddr() const override { return raw_->LocalAddr(); }
  std::string RemoteAddr() const override { return raw_->RemoteAddr(); }
  Error SetDeadline(Deadline d) override { return raw_->SetDeadline(d); }
  Error SetReadDeadline(Deadline d) override { return raw_->SetReadDeadline(d); }
  Error SetWriteDeadline(Deadline d) override { return raw_->SetWriteDeadline(d); }
  void SetInterrupted(bool on) override { raw_->SetInterrupted(on); }

 private:
  TLSConn(std::unique_ptr<Conn> raw, SSL* ssl) : raw_(std::move(raw)), ssl_(ssl) {
    bio_.conn = raw_.get();
  }
  std::unique_ptr<Conn> raw_;
  SSL* ssl_;
  BioState bio_;
  HandshakeState hs_;
  bool closed_ = false;
};

// Each name is preceded by its length in one byte: {"h2", "http/1.1"} becomes 2 h2 8 http/1.1, 12
// bytes in all. Names that are empty or longer than 255 bytes have no valid form and are left out.
std::string AlpnWire(const std::vector<std::string>& protos) {
  std::string wire;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  return wire;
}

int AlpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  const auto* wire = static_cast<const std::string*>(arg);
  unsigned char* sel = nullptr;
  // The first list has priority, so the server's order decides. With no common protocol the
  // handshake goes on without one.
  if (SSL_select_next_proto(&sel, outlen, reinterpret_cast<const unsigned char*>(wire->data()),
                            static_cast<unsigned int>(wire->size()), in,
                            inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

class TLSCredentials final : public TransportCredentials {
 public:
  TLSCredentials(TLSConfig cfg, std::shared_ptr<SSL_CTX> client, std::shared_ptr<SSL_CTX> server)
      : cfg_(std::move(cfg)), client_(std::move(client)), server_(std::move(server)) {}

  static Result<std::shared_ptr<TransportCredentials>> Make(TLSConfig cfg) {
    bool has_h2 = false;
    for (const auto& p : cfg.next_protos) has_h2 = has_h2 || p == "h2";
    if (!has_h2) cfg.next_protos.push_back("h2");
    // Created without contexts because NewCtx is a member that reads cfg_ and fills alpn_; h2 must
    // already be in the list by then.
    auto creds = std::make_shared<TLSCredentials>(std::move(cfg), nullptr, nullptr);
    auto client = creds->NewCtx(false);
    if (!client) return Fail(client.error());
    auto server = creds->NewCtx(true);
    if (!server) return Fail(server.error());
    creds->client_ = *client;
    creds->server_ = *server;
    return std::shared_ptr<TransportCredentials>(creds);
  }

  Result<Handshake> ClientHandshake(const Context& ctx, const std::string& authority,
                                    std::unique_ptr<Conn> raw) override {
    std::string name = ServerName();
    if (name.empty()) {
      // The host of the address dialled; an address without a port names the host alone.
      auto hp = SplitHostPort(authority, "");
      name = hp ? hp->host : authority;
    }
    auto conn = TLSConn::New(std::move(raw), client_.get());
    if (!conn) return Fail(conn.error());
    SSL_set_connect_state((*conn)->ssl());
    // Like other TLS clients, send no server name for an address literal.
    if (!name.empty() && !IsIPLiteral(name)) {
      SSL_set_tlsext_host_name((*conn)->ssl(), name.c_str());
    }
    return Run(ctx, std::move(*conn));
  }

  Result<Handshake> ServerHandshake(const Context& ctx, std::unique_ptr<Conn> raw) override {
    auto conn = TLSConn::New(std::move(raw), server_.get());
    if (!conn) return Fail(conn.error());
    SSL_set_accept_state((*conn)->ssl());
    return Run(ctx, std::move(*conn));
  }

  ProtocolInfo Info() const override { return {"tls", ServerName()}; }

  // The contexts are shared but the name is the copy's own, so overriding it on one leaves the
  // other unchanged.
  std::shared_ptr<TransportCredentials> Clone() const override {
    auto copy = std::make_shared<TLSCredentials>(cfg_, client_, server_);
    copy->alpn_ = alpn_;
    copy->server_name_ = ServerName();
    return copy;
  }

  Error OverrideServerName(const std::string& name) override {
    std::lock_guard lock(mu_);
    server_name_ = name;
    return {};
  }

 private:
  std::string ServerName() const {
    std::lock_guard lock(mu_);
    return server_name_.empty() ? cfg_.server_name : server_name_;
  }

  Result<Handshake> Run(const Context& ctx, std::unique_ptr<TLSConn> conn) {
    conn->hs().cfg = &cfg_;
    if (Error err = conn->Handshake(ctx)) return Fail(err);
    auto info = std::make_shared<TLSInfo>();
    // Empty when VerifyCallback did not run, as on a server that asks for no client certificate.
    info->peer_certificates = std::move(conn->hs().peer_chain);
    info->peer_chain = std::move(conn->hs().parsed);
    const unsigned char* proto = nullptr;
    unsigned int proto_len = 0;
    SSL_get0_alpn_selected(conn->ssl(), &proto, &proto_len);
    if (proto != nullptr)
      info->negotiated_protocol.assign(reinterpret_cast<const char*>(proto), proto_len);
    info->version = SSL_get_version(conn->ssl());
    conn->hs().cfg = nullptr;
    return Handshake{std::move(conn), std::move(info)};
  }

  Result<std::shared_ptr<SSL_CTX>> NewCtx(bool server) {
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()), SSL_CTX_free);
    if (!ctx) return Fail(Error::New("tls: %s", OpenSSLError()));
    SSL_CTX* c = ctx.get();
    SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
    // A renegotiation would call VerifyCallback after Run has cleared cfg, when it applies no
    // check.
    SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
    if (!cfg_.certificate_chain.empty()) {
      for (size_t i = 0; i < cfg_.certificate_chain.size(); i++) {
        const auto& der = cfg_.certificate_chain[i];
        const unsigned char* p = der.data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        if (cert == nullptr) {
          return Fail(Error::New("tls: unable to parse certificate at index %d", i));
        }
        // Both calls take their own reference, so cert is freed either way.
        int ok = i == 0 ? SSL_CTX_use_certificate(c, cert) : SSL_CTX_add1_chain_cert(c, cert);
        X509_free(cert);
        if (ok != 1) return Fail(Error::New("tls: %s", OpenSSLError()));
      }
      if (cfg_.private_key.empty() || SSL_CTX_use_PrivateKey(c, cfg_.private_key.get()) != 1 ||
          SSL_CTX_check_private_key(c) != 1) {
        return Fail(Error::New("tls: private key does not match certificate"));
      }
    }
    SSL_CTX_set_cert_verify_callback(c, VerifyCallback, nullptr);
    if (!alpn_) alpn_ = std::make_shared<const std::string>(AlpnWire(cfg_.next_protos));
    if (server) {
      int mode = cfg_.require_client_cert ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT
                                          : SSL_VERIFY_NONE;
      SSL_CTX_set_verify(c, mode, nullptr);
      SSL_CTX_set_alpn_select_cb(c, AlpnSelect, const_cast<std::string*>(alpn_.get()));
      // The key-exchange groups are the server's own choice, in its own order, rather than
      // the host's default list and the client's order: P-384 and P-521 have no fast
      // arithmetic here and cost a server several times X25519 or P-256 on every handshake.
      if (SSL_CTX_set1_groups_list(c, "X25519:P-256:P-384:P-521") != 1) {
        return Fail(Error::New("tls: %s", OpenSSLError()));
      }
      SSL_CTX_set_options(c, SSL_OP_CIPHER_SERVER_PREFERENCE);
    } else {
      // Without SSL_VERIFY_PEER a client would carry on despite the callback's refusal.
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
      SSL_CTX_set_alpn_protos(c, reinterpret_cast<const unsigned char*>(alpn_->data()),
                              static_cast<unsigned int>(alpn_->size()));
    }
    return ctx;
  }

  TLSConfig cfg_;
  std::shared_ptr<SSL_CTX> client_, server_;
  // The ALPN list in wire form; the server contexts' selection callback points into it, so it
  // is shared with every clone that shares those contexts.
  std::shared_ptr<const std::string> alpn_;
  // Guards server_name_ alone; the other members do not change once the credentials are handed
  // out.
  mutable std::mutex mu_;
  std::string server_name_;
};

}  // namespace

Result<std::shared_ptr<TransportCredentials>> NewTLS(TLSConfig config) {
  return TLSCredentials::Make(std::move(config));
}

}  // namespace moxel::rpc
