// Configuration records of identities and certificate authorities.
//
// Each record names the files of one identity part, or the settings for making one. The four
// file records (FullCAConfig, PeerCAConfig, Config, PeerConfig) have one shape: Load; Save and
// SaveBackup, each a set of files of its own; Stage and StageBackup, the same as part of a
// larger set (identity/files.h) placed by its Commit. Their
// tagged fields become command-line flags through the configuration binder; "$IDENTITYDIR" in a
// default is replaced by the identity directory at binding time. Records are plain values: copy
// them freely, share them across threads only for reading.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/writer.h"
#include "fpath/write.h"

namespace moxel::identity {

// The records these files hold (identity/records.h).
struct FullCertificateAuthority;
struct PeerCertificateAuthority;
struct FullIdentity;
struct PeerIdentity;
struct FullCAConfig;
struct PeerCAConfig;
struct Config;
struct PeerConfig;
enum class TLSFilesStatus : uint8_t;
class FileWrites;

// Settings for making a certificate authority by proof-of-work search.
struct CASetupConfig {
  unsigned VersionNumber = 0;
  std::string ParentCertPath;
  std::string ParentKeyPath;
  std::string CertPath;
  std::string KeyPath;
  uint64_t Difficulty = 0;
  // Duration text; not read by creation itself.
  std::string Timeout;
  bool Overwrite = false;
  unsigned Concurrency = 0;

  // Makes a CA by proof-of-work search (signed by the parent when both parent paths are set,
  // whose key must be the parent certificate's), writing progress to `progress` (may be null),
  // and saves it. `ca` receives the CA whenever one was made, also when saving it failed. A
  // difficulty above kMaxDifficulty is refused before the search.
  moxel::Error Create(const Context& ctx, Writer* progress, FullCertificateAuthority& ca) const;
  // Create without saving.
  Result<FullCertificateAuthority> New(const Context& ctx, Writer* progress) const;
  // How the files are placed: new files only, unless Overwrite.
  fpath::Placement Placement() const;
  // Which of CertPath and KeyPath exist.
  Result<TLSFilesStatus> Status() const;
  FullCAConfig FullConfig() const;

  template <typename V>
  void visit(V& v) {
    v("VersionNumber", VersionNumber,
      R"t(default:"0" help:"which identity version to use (0 is latest)")t");
    v("ParentCertPath", ParentCertPath,
      R"t(help:"path to the parent authority's certificate chain")t");
    v("ParentKeyPath", ParentKeyPath, R"t(help:"path to the parent authority's private key")t");
    v("CertPath", CertPath,
      R"t(help:"path to the certificate chain for this identity" default:"$IDENTITYDIR/ca.cert")t");
    v("KeyPath", KeyPath,
      R"t(help:"path to the private key for this identity" default:"$IDENTITYDIR/ca.key")t");
    v("Difficulty", Difficulty,
      R"t(help:"minimum difficulty for identity generation" default:"30" max:"255")t");
    v("Timeout", Timeout,
      R"t(help:"timeout for CA generation, as a duration such as 5m or 1h30m (0 means no timeout)" default:"5m" duration:"true")t");
    v("Overwrite", Overwrite,
      R"t(help:"if true, existing CA certs AND keys will overwritten" default:"false" setup:"true")t");
    v("Concurrency", Concurrency,
      R"t(help:"number of concurrent workers for certificate authority generation" default:"4" max:"4096")t");
  }
};

// Settings for making an identity signed by a certificate authority.
struct SetupConfig {
  std::string CertPath;
  std::string KeyPath;
  bool Overwrite = false;
  // Storage format version text; not read by creation.
  std::string Version;

  // Issues an identity from ca and saves it; `id` receives it whenever one was made, also when
  // saving it failed.
  moxel::Error Create(const FullCertificateAuthority& ca, FullIdentity& id) const;
  // How the files are placed: new files only, unless Overwrite.
  fpath::Placement Placement() const;
  // Which of CertPath and KeyPath exist.
  Result<TLSFilesStatus> Status() const;
  identity::Config FullConfig() const;

  template <typename V>
  void visit(V& v) {
    v("CertPath", CertPath,
      R"t(help:"path to the certificate chain for this identity" default:"$IDENTITYDIR/identity.cert")t");
    v("KeyPath", KeyPath,
      R"t(help:"path to the private key for this identity" default:"$IDENTITYDIR/identity.key")t");
    v("Overwrite", Overwrite,
      R"t(help:"if true, existing identity certs AND keys will overwritten for" default:"false" setup:"true")t");
    v("Version", Version, R"t(help:"semantic version of identity storage format" default:"0")t");
  }
};

// The files of a certificate authority with its private key.
struct FullCAConfig {
  std::string CertPath;
  std::string KeyPath;

  // The CA from its two files. The key is not compared with the certificate.
  Result<FullCertificateAuthority> Load() const;
  // The same certificate path, without the key.
  PeerCAConfig PeerConfig() const;
  // Writes the chain, then (only if that succeeded) the key; an empty path skips its file.
  moxel::Error Save(const FullCertificateAuthority& ca,
                    fpath::Placement placement = fpath::Placement::kReplace) const;
  // Save to the backup names of both paths (never replacing an earlier backup).
  moxel::Error SaveBackup(const FullCertificateAuthority& ca) const;
  // Save and SaveBackup as part of a larger set of files, placed by its Commit.
  moxel::Error Stage(FileWrites& w, const FullCertificateAuthority& ca,
                     fpath::Placement placement = fpath::Placement::kReplace) const;
  moxel::Error StageBackup(FileWrites& w, const FullCertificateAuthority& ca) const;

  template <typename V>
  void visit(V& v) {
    v("CertPath", CertPath,
      R"t(help:"path to the certificate chain for this identity" default:"$IDENTITYDIR/ca.cert")t");
    v("KeyPath", KeyPath,
      R"t(help:"path to the private key for this identity" default:"$IDENTITYDIR/ca.key")t");
  }
};

// The certificate file of a certificate authority, without its key.
struct PeerCAConfig {
  std::string CertPath;

  // The CA certificate (first of the file) and the certificates after it. A file without any
  // certificate is refused.
  Result<PeerCertificateAuthority> Load() const;
  // Writes the chain (CA certificate, then the rest); an empty path writes nothing.
  moxel::Error Save(const PeerCertificateAuthority& ca,
                    fpath::Placement placement = fpath::Placement::kReplace) const;
  moxel::Error SaveBackup(const PeerCertificateAuthority& ca) const;
  moxel::Error Stage(FileWrites& w, const PeerCertificateAuthority& ca,
                     fpath::Placement placement = fpath::Placement::kReplace) const;
  moxel::Error StageBackup(FileWrites& w, const PeerCertificateAuthority& ca) const;

  template <typename V>
  void visit(V& v) {
    v("CertPath", CertPath,
      R"t(help:"path to the certificate chain for this identity" default:"$IDENTITYDIR/ca.cert")t");
  }
};

// The files of an identity with its private key.
struct Config {
  std::string CertPath;
  std::string KeyPath;

  // The identity from its chain file (leaf, CA, rest) and its key file.
  Result<FullIdentity> Load() const;
  // The same certificate path, without the key.
  identity::PeerConfig PeerConfig() const;
  // Writes the chain and the key, attempting both; an empty path skips its file. Encoding
  // errors are reported before write errors; when either file fails, neither is put in place.
  moxel::Error Save(const FullIdentity& id,
                    fpath::Placement placement = fpath::Placement::kReplace) const;
  moxel::Error SaveBackup(const FullIdentity& id) const;
  moxel::Error Stage(FileWrites& w, const FullIdentity& id,
                     fpath::Placement placement = fpath::Placement::kReplace) const;
  moxel::Error StageBackup(FileWrites& w, const FullIdentity& id) const;

  template <typename V>
  void visit(V& v) {
    v("CertPath", CertPath,
      R"t(help:"path to the certificate chain for this identity" default:"$IDENTITYDIR/identity.cert" user:"true")t");
    v("KeyPath", KeyPath,
      R"t(help:"path to the private key for this identity" default:"$IDENTITYDIR/identity.key" user:"true")t");
  }
};

// The certificate file of an identity, without its key.
struct PeerConfig {
  std::string CertPath;

  // The identity from its chain file, without a key.
  Result<PeerIdentity> Load() const;
  moxel::Error Save(const PeerIdentity& id,
                    fpath::Placement placement = fpath::Placement::kReplace) const;
  moxel::Error SaveBackup(const PeerIdentity& id) const;
  moxel::Error Stage(FileWrites& w, const PeerIdentity& id,
                     fpath::Placement placement = fpath::Placement::kReplace) const;
  moxel::Error StageBackup(FileWrites& w, const PeerIdentity& id) const;

  template <typename V>
  void visit(V& v) {
    v("CertPath", CertPath,
      R"t(help:"path to the certificate chain for this identity" default:"$IDENTITYDIR/identity.cert" user:"true")t");
  }
};

}  // namespace moxel::identity
