// Identities of the network's form for the network tests: P-256 CAs (self-signed or signed by a
// parent) with the identity-version extension, and leaves signed by them.
#pragma once

#include <string>

#include "identity/records.h"
#include "tlsopts/config.h"

namespace moxel::nettest {

// A CA; with a parent, its certificate is signed by the parent and RestChain is the parent's
// chain.
identity::FullCertificateAuthority NewCA(
    const identity::FullCertificateAuthority* parent = nullptr);
// An identity whose leaf is signed by ca.
identity::FullIdentity NewIdentity(const identity::FullCertificateAuthority& ca);
// A fresh self-signed CA with one identity.
identity::FullIdentity NewNode();

// TLS settings for tests between such nodes: the latest identity version, no revocation
// database.
inline tlsopts::Config PlainConfig() {
  tlsopts::Config c;
  c.PeerIDVersions = "latest";
  c.Extensions.Revocation = false;
  return c;
}

// The PEM text of certificates.
std::string ChainPEM(const identity::CertChain& chain);

}  // namespace moxel::nettest
