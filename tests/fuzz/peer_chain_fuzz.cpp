// Fuzz target for the checks a TLS handshake runs on the chain a peer sends: the callback of the
// client and server configurations that tlsopts builds (signatures, chain length, node ID, CA
// whitelist, extension handlers, signed leaf).
//
// Input: the certificate list as a TLS Certificate message carries it, each entry a 3-byte
// big-endian length and that many bytes of DER; a length past the end takes what is left.
// Every chain must be judged without a crash, the same whether the checks parse the DER
// themselves or are handed the certificates the handshake parsed, and a refusal must never be
// marked temporary (the dialler would retry it).
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "crypto/certificate.h"
#include "identity/records.h"
#include "rpc/credentials.h"
#include "tlsopts/options.h"
#include "tlsopts/test_pki.h"

namespace moxel {
namespace {

// A node chain is a leaf, a CA and a few certificates above it; longer inputs only cost time.
constexpr size_t kMaxCerts = 8;

rpc::RawCerts Split(std::span<const uint8_t> in) {
  rpc::RawCerts raw;
  while (in.size() >= 3 && raw.size() < kMaxCerts) {
    size_t n = size_t{in[0]} << 16 | size_t{in[1]} << 8 | size_t{in[2]};
    in = in.subspan(3);
    n = std::min(n, in.size());
    raw.emplace_back(in.begin(), in.begin() + static_cast<ptrdiff_t>(n));
    in = in.subspan(n);
  }
  return raw;
}

// The certificates as the handshake hands them over: decoded by OpenSSL's TLS reader first, then
// read by ours. Absent when the handshake would have ended before the callback (OpenSSL refused
// a certificate) or the callback refuses before any check (ours did).
std::optional<std::vector<crypto::Certificate>> AsHandshakeParses(const rpc::RawCerts& raw) {
  std::vector<crypto::Certificate> chain;
  for (const auto& der : raw) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x == nullptr) return std::nullopt;
    bool whole = p == der.data() + der.size();
    auto cert = crypto::Certificate::FromX509(x);
    X509_free(x);
    if (!whole || !cert) return std::nullopt;
    chain.push_back(std::move(*cert));
  }
  return chain;
}

std::shared_ptr<tlsopts::Options> MustOptions(const tlsopts::Config& cfg) {
  static const auto local = std::make_shared<const identity::FullIdentity>(nettest::NewNode());
  auto opts = tlsopts::NewOptions(local, cfg);
  if (!opts) {
    std::fprintf(stderr, "tls options: %s\n", opts.error().String().c_str());
    std::abort();
  }
  return *opts;
}

// No revocation database: a fuzzer must not write one. With the built-in whitelist no peer CA
// of the test PKI is accepted, but the whitelist and signed-leaf checks still read every chain.
const tlsopts::Options& Plain() {
  static const auto opts = MustOptions(nettest::PlainConfig());
  return *opts;
}

const tlsopts::Options& Strict() {
  static const auto opts = [] {
    tlsopts::Config cfg = nettest::PlainConfig();
    cfg.UsePeerCAWhitelist = true;
    cfg.Extensions.WhitelistSignedLeaf = true;
    return MustOptions(cfg);
  }();
  return *opts;
}

void Judge(const rpc::TLSConfig& cfg, const rpc::RawCerts& raw,
           const std::optional<std::vector<crypto::Certificate>>& parsed) {
  Error own = cfg.verify_peer(raw);
  if (own && own.Temporary()) std::abort();
  if (!parsed) return;
  Error handed = cfg.verify_peer_chain(raw, *parsed);
  if (handed.String() != own.String()) {
    std::fprintf(stderr, "verdicts differ:\n  parsing itself: %s\n  handed the chain: %s\n",
                 own.String().c_str(), handed.String().c_str());
    std::abort();
  }
}

}  // namespace
}  // namespace moxel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace moxel;
  rpc::RawCerts raw = Split({data, size});
  auto parsed = AsHandshakeParses(raw);
  // Dial the node the chain claims to be, so that a valid chain gets past the ID check to the
  // checks behind it; any other chain is dialled as this node, which it is not.
  nodeid::NodeID id = Plain().Ident->ID;
  if (parsed) {
    if (auto peer = identity::PeerIdentityFromChain(*parsed); peer && !peer->ID.IsZero()) {
      id = peer->ID;
    }
  }
  for (const auto* opts : {&Plain(), &Strict()}) {
    Judge(opts->ClientTLSConfig(id), raw, parsed);
    Judge(opts->ServerTLSConfig(), raw, parsed);
  }
  return 0;
}
