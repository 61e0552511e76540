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
#include "rpc/status.h"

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

Result<std::set<std::string>> ReadTokens(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Fail(Error::New("open %s: %s", path, std::strerror(errno)));
  std::set<std::string> tokens;
  std::string line;
  while (std::getline(in, line)) {
    auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    auto last = line.find_last_not_of(" \t\r");
    tokens.insert(line.substr(first, last - first + 1));
  }
  if (in.bad()) return Fail(Error::New("read %s: %s", path, std::strerror(errno)));
  return tokens;
}

Authority::Authority(identity::FullCertificateAuthority root, std::set<std::string> tokens,
                     std::unique_ptr<storage::UpdatableStore> used, log::Logger logger)
    : root_(std::move(root)),
      tokens_(std::move(tokens)),
      used_(std::move(used)),
      log_(std::move(logger)) {}

Result<rpc::Reply> Authority::Prepare(const rpc::Call& call, std::string_view request) {
  node::SigningRequest req;
  if (!req.ParseFromArray(request.data(), static_cast<int>(request.size()))) {
    return Fail(rpc::StatusError(rpc::Code::kInvalidArgument, "malformed signing request"));
  }
  auto tls = std::dynamic_pointer_cast<const rpc::TLSInfo>(call.auth);
  if (!tls || tls->peer_certificates.size() < 2) {
    return Fail(rpc::StatusError(rpc::Code::kUnauthenticated, "no identity presented"));
  }
  // The handshake has parsed the chain already; parse again only when it has not.
  auto ca = tls->peer_chain.size() == tls->peer_certificates.size()
                ? Result<crypto::Certificate>(tls->peer_chain[1])
                : crypto::Certificate::Parse(tls->peer_certificates[1]);
  if (!ca) return Fail(rpc::StatusError(rpc::Code::kInvalidArgument, ca.error().String()));
  auto id = identity::NodeIDFromCert(*ca);
  std::string node = id ? id->String() : "?";

  auto refuse = [&](rpc::Code code, std::string_view why) {
    log_.Info("signing request refused",
              {log::F("peer", call.peer_addr), log::F("node", node), log::F("reason", why)});
    return Fail(rpc::StatusError(code, why));
  };
  if (req.auth_token().empty()) {
    return refuse(rpc::Code::kInvalidArgument, "missing authorization token");
  }
  if (!tokens_.contains(req.auth_token())) {
    return refuse(rpc::Code::kPermissionDenied, "authorization token is not valid");
  }

  // Re-sign first, so that a token is spent only on a certificate that is handed out.
  auto signed_ca = Resign(*ca, root_);
  if (signed_ca && signed_ca->empty()) {
    auto general = certs::CreateCertificate(ca->Key(), root_.Key,
                                            certs::TemplateFromCertificate(*ca), root_.Cert);
    signed_ca = general ? Result<Bytes>(Bytes(general->Raw().begin(), general->Raw().end()))
                        : Result<Bytes>(Fail(general.error()));
  }
  if (!signed_ca) {
    log_.Error("signing failed", {log::F("node", node), log::F("error", signed_ca.error())});
    return Fail(rpc::StatusError(rpc::Code::kInternal, "signing failed"));
  }

  // A caller that has given up would never see the certificate: keep its token unspent.
  if (Error done = call.ctx.Err()) {
    return refuse(
        Is(done, ErrDeadlineExceeded) ? rpc::Code::kDeadlineExceeded : rpc::Code::kCanceled,
        done.String());
  }

  auto digest = crypto::Sha256(
      {reinterpret_cast<const uint8_t*>(req.auth_token().data()), req.auth_token().size()});
  std::string key = std::string(kUsedPrefix) + Hex(digest);
  // Refused early when plainly spent; the commit below decides for good.
  if (auto seen = used_->Get(call.ctx, storage::Key(key)); seen) {
    return refuse(rpc::Code::kPermissionDenied, "authorization token has already been used");
  }

  node::SigningResponse resp;
  resp.add_chain(std::string(signed_ca->begin(), signed_ca->end()));
  for (const auto& c : root_.Chain()) resp.add_chain(std::string(c.Raw().begin(), c.Raw().end()));

  // Spends the token; the server runs this only as it hands the answer to the connection.
  auto commit = [this, key, node, peer = call.peer_addr]() -> Error {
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
      return rpc::StatusError(rpc::Code::kInternal, "token store failed");
    }
    if (spent) {
      log_.Info("signing request refused",
                {log::F("peer", peer), log::F("node", node),
                 log::F("reason", "authorization token has already been used")});
      return rpc::StatusError(rpc::Code::kPermissionDenied,
                              "authorization token has already been used");
    }
    log_.Info("signing request granted", {log::F("peer", peer), log::F("node", node)});
    return Error();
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
