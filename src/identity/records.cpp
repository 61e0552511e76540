/*
 * Builds identity records from certificate chains and PEM text, and turns records back into
 * chains. Parsing runs in layers: the full identity parser uses the peer parser, which decodes the
 * PEM and hands the certificates to PeerIdentityFromChain, where positions get their meaning.
 * Chains are ordered leaf, CA, rest for identities and CA, rest for authorities, both when read
 * and when rebuilt. The chain accessors return fresh copies, so changing a result leaves the
 * record as it was.
 */
#include "identity/records.h"

#include <utility>

#include "crypto/errors.h"
#include "crypto/pem.h"
#include "identity/errors.h"
#include "identity/node_id.h"

namespace moxel::identity {
namespace {

// Copies the encoded bytes of each certificate, so the result stays valid after the certificates
// are gone. RawChain depends on this, as it passes a temporary chain.
RawCerts Raw(std::span<const crypto::Certificate> certs) {
  RawCerts out;
  out.reserve(certs.size());
  for (const crypto::Certificate& c : certs) out.emplace_back(c.Raw().begin(), c.Raw().end());
  return out;
}

// Puts the head certificates before the rest, in the order given. The head is passed as pointers
// because an initializer list of certificates would copy each one an extra time.
CertChain Join(std::initializer_list<const crypto::Certificate*> head, const CertChain& rest) {
  CertChain out;
  out.reserve(head.size() + rest.size());
  for (const crypto::Certificate* c : head) out.push_back(*c);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace

CertChain PeerCertificateAuthority::Chain() const { return Join({&Cert}, RestChain); }
RawCerts PeerCertificateAuthority::RawChain() const { return Raw(Chain()); }
RawCerts PeerCertificateAuthority::RawRestChain() const { return Raw(RestChain); }

CertChain FullCertificateAuthority::Chain() const { return Join({&Cert}, RestChain); }
RawCerts FullCertificateAuthority::RawChain() const { return Raw(Chain()); }
RawCerts FullCertificateAuthority::RawRestChain() const { return Raw(RestChain); }
PeerCertificateAuthority FullCertificateAuthority::PeerCA() const { return {RestChain, Cert, ID}; }
Result<nodeid::IDVersion> FullCertificateAuthority::Version() const {
  return nodeid::IDVersionFromCert(Cert);
}

CertChain PeerIdentity::Chain() const { return Join({&Leaf, &CA}, RestChain); }
RawCerts PeerIdentity::RawChain() const { return Raw(Chain()); }
RawCerts PeerIdentity::RawRestChain() const { return Raw(RestChain); }

CertChain FullIdentity::Chain() const { return Join({&Leaf, &CA}, RestChain); }
RawCerts FullIdentity::RawChain() const { return Raw(Chain()); }
RawCerts FullIdentity::RawRestChain() const { return Raw(RestChain); }
// The values must stay in this order: CA and Leaf have the same type, so swapping them would still
// compile.
identity::PeerIdentity FullIdentity::PeerIdentity() const { return {RestChain, CA, Leaf, ID}; }
// The version comes from the CA certificate, the same one the node ID is derived from, not from
// the leaf.
Result<nodeid::IDVersion> FullIdentity::Version() const { return nodeid::IDVersionFromCert(CA); }

ManageableFullIdentity NewManageableFullIdentity(std::shared_ptr<FullIdentity> identity,
                                                 std::shared_ptr<FullCertificateAuthority> ca) {
  return {std::move(identity), std::move(ca)};
}

Result<PeerIdentity> PeerIdentityFromChain(std::span<const crypto::Certificate> chain) {
  // Guards chain[1] and begin() + 2 below. Two certificates are enough and leave the rest chain
  // empty; with four, the last two form it.
  if (chain.size() < 2) {
    return Fail(crypto::ErrChainLength.Msg("identity chain does not contain a CA certificate"));
  }
  // The ID is that of the CA, so identities whose leaves differ but share a CA have the same node
  // ID.
  auto id = NodeIDFromCert(chain[1]);
  if (!id) return Fail(id.error());
  PeerIdentity out;
  out.Leaf = chain[0];
  out.CA = chain[1];
  out.RestChain.assign(chain.begin() + 2, chain.end());
  out.ID = *id;
  return out;
}

Result<PeerIdentity> PeerIdentityFromPEM(std::span<const uint8_t> chain_pem) {
  auto certs = crypto::CertsFromPEM(chain_pem);
  if (!certs) return Fail(certs.error());
  return PeerIdentityFromChain(*certs);
}

Result<FullIdentity> FullIdentityFromPEM(std::span<const uint8_t> chain_pem,
                                         std::span<const uint8_t> key_pem) {
  // The chain is parsed before the key, so when both are malformed the chain's error is the one
  // returned.
  auto peer = PeerIdentityFromPEM(chain_pem);
  if (!peer) return Fail(peer.error());
  auto key = crypto::PrivateKeyFromPEM(key_pem);
  if (!key) return Fail(key.error());
  FullIdentity out;
  out.RestChain = std::move(peer->RestChain);
  out.CA = std::move(peer->CA);
  out.Leaf = std::move(peer->Leaf);
  out.ID = peer->ID;
  out.Key = std::move(*key);
  return out;
}

moxel::Error CheckKeyOf(const crypto::Certificate& cert, const crypto::PrivateKey& key,
                        const std::string& cert_path, const std::string& key_path) {
  auto pub = crypto::PublicKeyFromPrivate(key);
  // Compares public halves, since a certificate holds no private key. A key whose public half
  // cannot be derived ends in the same mismatch error.
  if (pub && pub->Equal(cert.Key())) return {};
  return Error.New("the key in %q does not belong to the certificate in %q", key_path, cert_path);
}

}  // namespace moxel::identity
