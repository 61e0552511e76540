// Saving identity records to their PEM files, and backups of them.
#include <vector>

#include "certs/chain.h"
#include "crypto/pem.h"
#include "identity/config.h"
#include "identity/files.h"
#include "identity/mon.h"
#include "identity/records.h"

namespace moxel::identity {
namespace {

// The PEM chain in memory; WriteChain refuses an empty chain.
Result<std::vector<uint8_t>> ChainPEM(std::span<const crypto::Certificate> chain) {
  std::vector<uint8_t> out;
  BytesWriter w(out);
  if (auto err = certs::WriteChain(w, chain)) return Fail(err);
  return out;
}

// The certificate half of saving an identity: the encoding error and the write error, apart.
struct Outcome {
  moxel::Error encode;
  moxel::Error write;
};

Outcome SaveIdentityChain(const std::string& path, std::span<const crypto::Certificate> chain) {
  if (path.empty()) return {};
  auto pem = ChainPEM(chain);
  if (!pem) return {pem.error(), {}};
  return {{}, writeChainData(path, *pem)};
}

Outcome SaveKey(const std::string& path, const crypto::PrivateKey& key) {
  if (path.empty()) return {};
  auto pem = crypto::PrivateKeyToPEM(key);
  if (!pem) return {pem.error(), {}};
  return {{}, writeKeyData(path, *pem)};
}

moxel::Error Report(std::initializer_list<Outcome> outcomes) {
  std::vector<moxel::Error> encode, write;
  for (const Outcome& o : outcomes) {
    encode.push_back(o.encode);
    write.push_back(o.write);
  }
  if (auto err = Combine(encode)) return err;
  return Combine(write);
}

// The backup name of a path; an empty path (a file not to be written) stays empty.
std::string BackupOf(const std::string& path) { return path.empty() ? path : backupPath(path); }

}  // namespace

moxel::Error PeerCAConfig::Save(const PeerCertificateAuthority& ca) const {
  return internal::Timed("PeerCAConfig.Save", [&]() -> moxel::Error {
    if (CertPath.empty()) return {};
    auto pem = ChainPEM(ca.Chain());
    if (!pem) return pem.error();
    return writeChainData(CertPath, *pem);
  });
}

moxel::Error PeerCAConfig::SaveBackup(const PeerCertificateAuthority& ca) const {
  return PeerCAConfig{BackupOf(CertPath)}.Save(ca);
}

moxel::Error FullCAConfig::Save(const FullCertificateAuthority& ca) const {
  return internal::Timed("FullCAConfig.Save", [&]() -> moxel::Error {
    if (auto err = PeerConfig().Save(ca.PeerCA())) return err;
    if (KeyPath.empty()) return {};
    auto pem = crypto::PrivateKeyToPEM(ca.Key);
    if (!pem) return pem.error();
    return writeKeyData(KeyPath, *pem);
  });
}

moxel::Error FullCAConfig::SaveBackup(const FullCertificateAuthority& ca) const {
  return FullCAConfig{BackupOf(CertPath), BackupOf(KeyPath)}.Save(ca);
}

moxel::Error Config::Save(const FullIdentity& id) const {
  return internal::Timed("Config.Save", [&]() -> moxel::Error {
    Outcome cert = SaveIdentityChain(CertPath, id.Chain());
    Outcome key = SaveKey(KeyPath, id.Key);
    return Report({cert, key});
  });
}

moxel::Error Config::SaveBackup(const FullIdentity& id) const {
  return Config{BackupOf(CertPath), BackupOf(KeyPath)}.Save(id);
}

moxel::Error PeerConfig::Save(const PeerIdentity& id) const {
  return internal::Timed("PeerConfig.Save",
                         [&] { return Report({SaveIdentityChain(CertPath, id.Chain())}); });
}

moxel::Error PeerConfig::SaveBackup(const PeerIdentity& id) const {
  return PeerConfig{BackupOf(CertPath)}.Save(id);
}

}  // namespace moxel::identity
