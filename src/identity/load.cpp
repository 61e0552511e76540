// Loading identity records from their PEM files.
#include <utility>

#include "crypto/errors.h"
#include "crypto/pem.h"
#include "identity/config.h"
#include "identity/files.h"
#include "identity/mon.h"
#include "identity/node_id.h"
#include "identity/records.h"
#include "metrics/timed.h"

namespace moxel::identity {

// The first certificate in the file becomes the CA and the others, in file order, its rest chain;
// the ID is computed from that CA certificate. A read failure is returned as readFile gave it,
// while a parse failure is put into a message that names the path.
Result<PeerCertificateAuthority> PeerCAConfig::Load() const {
  return metrics::Timed(
      internal::Mon(), "PeerCAConfig.Load", [&]() -> Result<PeerCertificateAuthority> {
        auto pem = readFile(CertPath);
        if (!pem) return Fail(pem.error());
        auto certs = crypto::CertsFromPEM(*pem);
        if (!certs) {
          return Fail(
              moxel::Error::New("failed to load identity %#v: %v", CertPath, certs.error()));
        }
        // Parsing can succeed with no certificate at all, and the element access and begin() + 1
        // below need at least one.
        if (certs->empty()) {
          return Fail(
              moxel::Error::New("failed to load identity %#v: %v", CertPath,
                                crypto::ErrChainLength.Msg("file contains no certificate")));
        }
        auto id = NodeIDFromCert((*certs)[0]);
        if (!id) return Fail(id.error());
        PeerCertificateAuthority ca;
        ca.Cert = (*certs)[0];
        // Certificates A, B, C give CA A and rest chain B, C; a lone A gives an empty rest chain,
        // as begin() + 1 is then end().
        ca.RestChain.assign(certs->begin() + 1, certs->end());
        ca.ID = *id;
        return ca;
      });
}

Result<FullCertificateAuthority> FullCAConfig::Load() const {
  return metrics::Timed(internal::Mon(), "FullCAConfig.Load",
                        [&]() -> Result<FullCertificateAuthority> {
                          // The certificate half goes through PeerCAConfig::Load, so its checks
                          // and messages hold here too, and the key file is not opened unless that
                          // half loaded.
                          auto peer = PeerConfig().Load();
                          if (!peer) return Fail(peer.error());
                          auto pem = readSecretFile(KeyPath);
                          if (!pem) return Fail(pem.error());
                          auto key = crypto::PrivateKeyFromPEM(*pem);
                          if (!key) return Fail(key.error());
                          FullCertificateAuthority ca;
                          ca.RestChain = std::move(peer->RestChain);
                          ca.Cert = std::move(peer->Cert);
                          ca.ID = peer->ID;
                          ca.Key = std::move(*key);
                          return ca;
                        });
}

PeerCAConfig FullCAConfig::PeerConfig() const { return {CertPath}; }

Result<FullIdentity> Config::Load() const {
  return metrics::Timed(internal::Mon(), "Config.Load", [&]() -> Result<FullIdentity> {
    // Both files are read before either is parsed, so a missing key file is reported even when the
    // chain is malformed.
    auto chain = readFile(CertPath);
    if (!chain) return Fail(chain.error());
    auto key = readSecretFile(KeyPath);
    if (!key) return Fail(key.error());
    auto id = FullIdentityFromPEM(*chain, *key);
    if (!id) {
      // The message names both paths because the failure can come from the chain or from the key.
      return Fail(
          moxel::Error::New("failed to load identity %#v, %#v: %v", CertPath, KeyPath, id.error()));
    }
    return id;
  });
}

// Carries over the certificate path alone, so loading the result does not need the key file.
PeerConfig Config::PeerConfig() const { return {CertPath}; }

Result<PeerIdentity> PeerConfig::Load() const {
  return metrics::Timed(internal::Mon(), "PeerConfig.Load", [&]() -> Result<PeerIdentity> {
    auto chain = readFile(CertPath);
    if (!chain) return Fail(chain.error());
    auto id = PeerIdentityFromPEM(*chain);
    if (!id)
      return Fail(moxel::Error::New("failed to load identity %#v: %v", CertPath, id.error()));
    return id;
  });
}

}  // namespace moxel::identity
