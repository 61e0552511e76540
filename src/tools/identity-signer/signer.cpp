#include "tools/identity-signer/signer.h"

#include <chrono>
#include <filesystem>
#include <fstream>

#include "certificate.pb.h"
#include "certs/create.h"
#include "certs/template.h"
#include "crypto/der.h"
#include "crypto/hash.h"
#include "crypto/sign.h"
#include "extensions/extension.h"
#include "identity/config.h"
#include "identity/node_id.h"
#include "metrics/registry.h"
#include "rpc/status.h"
#include "storage/kvfile/client.h"

namespace moxel::signer {
namespace {

// The tag that marks a token as spent; the store holds nothing else.
constexpr std::string_view kUsedPrefix = "used/";

Result<identity::FullCertificateAuthority> NewCA(const identity::FullCertificateAuthority* parent) {
  auto key = crypto::GeneratePrivateKey();
  if (!key) return Fail(key.error());
  auto tmpl = certs::CATemplate();
  if (!tmpl) return Fail(tmpl.error());
  // Version 0 of the network's identities, declared as its CAs declare it.
  tmpl->ExtraExtensions.push_back({std::string(extensions::IdentityVersionExtID), false, {0}});
  Result<crypto::Certificate> cert;
  if (parent == nullptr) {
    cert = certs::CreateSelfSignedCertificate(*key, *tmpl);
  } else {
    auto pub = crypto::PublicKeyFromPrivate(*key);
    if (!pub) return Fail(pub.error());
    cert = certs::CreateCertificate(*pub, parent->Key, *tmpl, parent->Cert);
  }
  if (!cert) return Fail(cert.error());
  auto id = identity::NodeIDFromCert(*cert);
  if (!id) return Fail(id.error());
  identity::FullCertificateAuthority ca;
  ca.Cert = *cert;
  ca.Key = *key;
  ca.ID = *id;
  if (parent != nullptr) ca.RestChain = parent->Chain();
  return ca;
}

Result<identity::FullIdentity> NewLeaf(const identity::FullCertificateAuthority& ca) {
  auto key = crypto::GeneratePrivateKey();
  if (!key) return Fail(key.error());
  auto pub = crypto::PublicKeyFromPrivate(*key);
  if (!pub) return Fail(pub.error());
  auto tmpl = certs::LeafTemplate();
  if (!tmpl) return Fail(tmpl.error());
  auto leaf = certs::CreateCertificate(*pub, ca.Key, *tmpl, ca.Cert);
  if (!leaf) return Fail(leaf.error());
  identity::FullIdentity id;
  id.Leaf = *leaf;
  id.CA = ca.Cert;
  id.RestChain = ca.RestChain;
  id.ID = ca.ID;
  id.Key = *key;
  return id;
}

std::string Hex(std::span<const uint8_t> b) { return Format("%x", b); }

using Bytes = std::vector<uint8_t>;

void PutElement(Bytes& out, uint8_t tag, std::span<const uint8_t> content) {
  out.push_back(tag);
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    uint8_t octets[sizeof(size_t)];
    int count = 0;
    for (; n > 0; n >>= 8) octets[count++] = static_cast<uint8_t>(n);
    out.push_back(static_cast<uint8_t>(0x80 | count));
    while (count > 0) out.push_back(octets[--count]);
  }
  out.insert(out.end(), content.begin(), content.end());
}

// AlgorithmIdentifier of ecdsa-with-SHA256 (1.2.840.10045.4.3.2), without parameters.
constexpr uint8_t kEcdsaWithSha256[] = {0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86,
                                        0x48, 0xce, 0x3d, 0x04, 0x03, 0x02};

// The caller's certificate re-signed by the root: its to-be-signed part kept byte for byte
// (version, serial, validity, subject, key, extensions in order) except the signature algorithm
// and the issuer, which become the root's. Works on the bytes alone: the handshake has checked
// and parsed the certificate already, and re-encoding it through OpenSSL would decode and
// encode its key again on every request. Empty when the certificate is not of the v3 form
// this handles; the caller then takes the general path.
Result<Bytes> Resign(const crypto::Certificate& cert,
                     const identity::FullCertificateAuthority& root) {
  if (root.Key.kind() != crypto::KeyKind::kEcdsa) return Bytes();
  crypto::der::Reader outer(cert.RawTBSCertificate());
  auto tbs = outer.Expect(crypto::der::kSequence);
  if (!tbs) return Bytes();
  crypto::der::Reader t(tbs->content);
  if (!t.Peek(crypto::der::ContextTag(0))) return Bytes();
  auto version = t.Next();
  auto serial = version ? t.Expect(crypto::der::kInteger) : version;
  auto alg = serial ? t.Expect(crypto::der::kSequence) : serial;
  auto issuer = alg ? t.Expect(crypto::der::kSequence) : alg;
  if (!issuer) return Bytes();
  Bytes body;
  body.insert(body.end(), version->full.begin(), version->full.end());
  body.insert(body.end(), serial->full.begin(), serial->full.end());
  body.insert(body.end(), std::begin(kEcdsaWithSha256), std::end(kEcdsaWithSha256));
  auto subject = root.Cert.RawSubject();
  body.insert(body.end(), subject.begin(), subject.end());
  body.insert(body.end(), t.rest().begin(), t.rest().end());
  Bytes new_tbs;
  PutElement(new_tbs, crypto::der::kSequence, body);
  auto sig = crypto::HashAndSign(root.Key, new_tbs);
  if (!sig) return Fail(sig.error());
  Bytes bits = {0};
  bits.insert(bits.end(), sig->begin(), sig->end());
  Bytes content = new_tbs;
  content.insert(content.end(), std::begin(kEcdsaWithSha256), std::end(kEcdsaWithSha256));
  PutElement(content, crypto::der::kBitString, bits);
  Bytes der;
  PutElement(der, crypto::der::kSequence, content);
  return der;
}

}  // namespace

Layout::Layout(const std::string& dir)
    : root_cert(dir + "/root.cert"),
      root_key(dir + "/root.key"),
      ca_cert(dir + "/ca.cert"),
      ca_key(dir + "/ca.key"),
      ident_cert(dir + "/identity.cert"),
      ident_key(dir + "/identity.key"),
      tokens_db(dir + "/tokens.db") {}

Error Setup(const std::string& dir) {
  Layout files(dir);
  // The root key is written last, so it is there only when a setup has finished: without it,
  // whatever an interrupted setup left behind is replaced.
  std::error_code ec;
  if (std::filesystem::exists(files.root_key, ec)) {
    return Error::New("%s already holds a signing authority", dir);
  }
  auto root = NewCA(nullptr);
  if (!root) return root.error();
  auto ca = NewCA(&*root);
  if (!ca) return ca.error();
  auto ident = NewLeaf(*ca);
  if (!ident) return ident.error();
  if (Error err = identity::FullCAConfig{files.ca_cert, files.ca_key}.Save(*ca)) return err;
  if (Error err = identity::Config{files.ident_cert, files.ident_key}.Save(*ident)) return err;
  return identity::FullCAConfig{files.root_cert, files.root_key}.Save(*root);
}

namespace {

// Where the store marks a token spent: under its SHA-256, never the token itself.
std::string SpentKey(std::string_view token) {
  auto digest = crypto::Sha256({reinterpret_cast<const uint8_t*>(token.data()), token.size()});
  return std::string(kUsedPrefix) + Hex(digest);
}

}  // namespace

Result<std::vector<std::string>> UnspentTokens(const std::string& tokens_db,
                                               const std::set<std::string>& tokens) {
  std::error_code ec;
  if (!std::filesystem::exists(tokens_db, ec)) {
    if (ec) return Fail(Error::New("stat %s: %s", tokens_db, ec.message()));
    return std::vector<std::string>(tokens.begin(), tokens.end());
  }
  auto used = storage::kvfile::NewReadOnly(tokens_db, "tokens");
  if (!used) {
    // A running serve holds its store for as long as it runs.
    return Fail(Error::New("read %s: %v (is a serve running on it?)", tokens_db, used.error()));
  }
  std::vector<std::string> out;
  for (const auto& t : tokens) {
    auto seen = (*used)->Get(Context::Background(), storage::Key(SpentKey(t)));
    if (seen) continue;
    if (!Is(seen.error(), storage::ErrKeyNotFound)) return Fail(seen.error());
    out.push_back(t);
  }
  return out;
}

// The calls accepted and not yet answered or dropped, for Drain.
struct Authority::InFlight {
  std::mutex mu;
  std::condition_variable cv;
  int64_t count = 0;
  bool stopping = false;
};

struct Authority::Meters {
  metrics::Scope& scope = metrics::Default().Scope("signer");
  metrics::RisingMetric& calls = scope.Rising("signer_calls");
  metrics::RisingMetric& spent = scope.Rising("signer_tokens_spent");
  metrics::IntMetric& latency = scope.Int("signer_call_latency_microseconds");
  metrics::HistogramMetric& latency_seconds = scope.Histogram(
      "signer_call_latency_seconds", {std::begin(kLatencyBounds), std::end(kLatencyBounds)});

  void Refused(std::string_view reason) {
    scope.Rising(Format("signer_refusals_%s", reason)).Inc();
  }
  void Took(std::chrono::steady_clock::duration d) {
    latency.Observe(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
    latency_seconds.Observe(std::chrono::duration<double>(d).count());
  }
};

namespace {

// One call from its arrival until the server is done with its answer (sent, or dropped): the
// scope ends with the last copy of the commit step, which the server holds until then.
class CallScope {
 public:
  CallScope(std::shared_ptr<Authority::Meters> meters, std::shared_ptr<Authority::InFlight> flight)
      : meters_(std::move(meters)), flight_(std::move(flight)) {}
  ~CallScope() {
    meters_->Took(std::chrono::steady_clock::now() - start_);
    if (!counted_) return;
    std::lock_guard lock(flight_->mu);
    if (--flight_->count == 0) flight_->cv.notify_all();
  }
  // Counts the call as in flight; false once the service is stopping.
  bool Enter() {
    std::lock_guard lock(flight_->mu);
    if (flight_->stopping) return false;
    flight_->count++;
    counted_ = true;
    return true;
  }

 private:
  std::shared_ptr<Authority::Meters> meters_;
  std::shared_ptr<Authority::InFlight> flight_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  bool counted_ = false;
};

}  // namespace

Authority::Authority(identity::FullCertificateAuthority root, std::set<std::string> tokens,
                     std::unique_ptr<storage::UpdatableStore> used, log::Logger logger)
    : root_(std::move(root)),
      tokens_(std::make_shared<const std::set<std::string>>(std::move(tokens))),
      in_flight_(std::make_shared<InFlight>()),
      meters_(std::make_shared<Meters>()),
      used_(std::move(used)),
      log_(std::move(logger)) {}

Authority::~Authority() = default;

void Authority::SetTokens(std::set<std::string> tokens) {
  auto next = std::make_shared<const std::set<std::string>>(std::move(tokens));
  std::lock_guard lock(tokens_mu_);
  tokens_ = std::move(next);
}

bool Authority::Drain(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(in_flight_->mu);
  in_flight_->stopping = true;
  return in_flight_->cv.wait_for(lock, limit, [&] { return in_flight_->count == 0; });
}

Result<crypto::Certificate> Authority::PeerCA(const rpc::Call& call) const {
  auto tls = std::dynamic_pointer_cast<const rpc::TLSInfo>(call.auth);
  if (!tls || tls->peer_certificates.size() < 2) {
    meters_->Refused("no_identity");
    return Fail(rpc::StatusError(rpc::Code::kUnauthenticated, "no identity presented"));
  }
  // The handshake has parsed the chain already; parse again only when it has not.
  auto ca = tls->peer_chain.size() == tls->peer_certificates.size()
                ? Result<crypto::Certificate>(tls->peer_chain[1])
                : crypto::Certificate::Parse(tls->peer_certificates[1]);
  if (!ca) {
    meters_->Refused("malformed_request");
    return Fail(rpc::StatusError(rpc::Code::kInvalidArgument, ca.error().String()));
  }
  return ca;
}

Error Authority::Refuse(const rpc::Call& call, const std::string& node, rpc::Code code,
                        std::string_view why, std::string_view reason) const {
  log_.Info("signing request refused",
            {log::F("peer", call.peer_addr), log::F("node", node), log::F("reason", why)});
  meters_->Refused(reason);
  return rpc::StatusError(code, why);
}

Error Authority::CheckToken(const rpc::Call& call, const std::string& node,
                            const std::string& token) const {
  if (token.empty()) {
    return Refuse(call, node, rpc::Code::kInvalidArgument, "missing authorization token",
                  "missing_token");
  }
  std::shared_ptr<const std::set<std::string>> tokens;
  {
    std::lock_guard lock(tokens_mu_);
    tokens = tokens_;
  }
  if (!tokens->contains(token)) {
    return Refuse(call, node, rpc::Code::kPermissionDenied, "authorization token is not valid",
                  "invalid_token");
  }
  return {};
}

Result<Bytes> Authority::SignCA(const crypto::Certificate& ca, const std::string& node) const {
  auto signed_ca = Resign(ca, root_);
  if (signed_ca && signed_ca->empty()) {
    auto general = certs::CreateCertificate(ca.Key(), root_.Key, certs::TemplateFromCertificate(ca),
                                            root_.Cert);
    signed_ca = general ? Result<Bytes>(Bytes(general->Raw().begin(), general->Raw().end()))
                        : Result<Bytes>(Fail(general.error()));
  }
  if (!signed_ca) {
    log_.Error("signing failed", {log::F("node", node), log::F("error", signed_ca.error())});
    meters_->Refused("signing_failed");
    return Fail(rpc::StatusError(rpc::Code::kInternal, "signing failed"));
  }
  return signed_ca;
}

Error Authority::Spend(const std::string& key, const std::string& node,
                       const std::string& peer) const {
  bool spent = false;
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // The store is local and the answer is ready: the call's own context has no say here.
  Error err = used_->Update(
      Context::Background(), storage::Key(key),
      [&](const std::optional<storage::Value>& current) -> Result<std::optional<storage::Value>> {
        spent = current.has_value();
        if (spent) return std::optional<storage::Value>();
        return std::optional<storage::Value>(storage::Value(Format("%d %s", now, node)));
      });
  if (err) {
    log_.Error("token store failed", {log::F("node", node), log::F("error", err)});
    meters_->Refused("store_failed");
    return rpc::StatusError(rpc::Code::kInternal, "token store failed");
  }
  if (spent) {
    log_.Info("signing request refused",
              {log::F("peer", peer), log::F("node", node),
               log::F("reason", "authorization token has already been used")});
    meters_->Refused("spent_token");
    return rpc::StatusError(rpc::Code::kPermissionDenied,
                            "authorization token has already been used");
  }
  meters_->spent.Inc();
  log_.Info("signing request granted", {log::F("peer", peer), log::F("node", node)});
  return {};
}

Result<rpc::Reply> Authority::Prepare(const rpc::Call& call, std::string_view request) {
  meters_->calls.Inc();
  auto scope = std::make_shared<CallScope>(meters_, in_flight_);
  if (!scope->Enter()) {
    meters_->Refused("stopping");
    return Fail(rpc::StatusError(rpc::Code::kUnavailable, "the signing service is stopping"));
  }
  node::SigningRequest req;
  if (!req.ParseFromArray(request.data(), static_cast<int>(request.size()))) {
    meters_->Refused("malformed_request");
    return Fail(rpc::StatusError(rpc::Code::kInvalidArgument, "malformed signing request"));
  }
  auto ca = PeerCA(call);
  if (!ca) return Fail(ca.error());
  auto id = identity::NodeIDFromCert(*ca);
  const std::string node = id ? id->String() : "?";
  if (Error err = CheckToken(call, node, req.auth_token())) return Fail(err);

  // Signed first, so that a token is spent only on a certificate that is handed out.
  auto signed_ca = SignCA(*ca, node);
  if (!signed_ca) return Fail(signed_ca.error());

  // A caller that has given up would never see the certificate: keep its token unspent.
  if (Error done = call.ctx.Err()) {
    bool late = Is(done, ErrDeadlineExceeded);
    return Fail(Refuse(call, node, late ? rpc::Code::kDeadlineExceeded : rpc::Code::kCanceled,
                       done.String(), late ? "deadline_exceeded" : "canceled"));
  }
  std::string key = SpentKey(req.auth_token());
  // Refused early when plainly spent; Spend decides for good.
  if (auto seen = used_->Get(call.ctx, storage::Key(key)); seen) {
    return Fail(Refuse(call, node, rpc::Code::kPermissionDenied,
                       "authorization token has already been used", "spent_token"));
  }

  node::SigningResponse resp;
  resp.add_chain(std::string(signed_ca->begin(), signed_ca->end()));
  for (const auto& c : root_.Chain()) resp.add_chain(std::string(c.Raw().begin(), c.Raw().end()));
  // The server runs the commit only as it hands the answer to the connection.
  auto commit = [this, key, node, peer = call.peer_addr, scope]() -> Error {
    return Spend(key, node, peer);
  };
  return rpc::Reply{resp.SerializeAsString(), std::move(commit)};
}

Result<std::string> Authority::Sign(const rpc::Call& call, std::string_view request) {
  auto reply = Prepare(call, request);
  if (!reply) return Fail(reply.error());
  if (Error err = reply->commit()) return Fail(err);
  return std::move(reply->response);
}

}  // namespace moxel::signer
