// The configuration records of the commands and the settings that all commands share.
//
// The runner resolves each record before its command's handler runs; handlers read them and
// nothing else writes them afterwards. `identityDir` and `configDir` hold the parsed
// --identity-dir and --config-dir.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "config/bind.h"
#include "flags/value.h"
#include "identity/config.h"
#include "identity/records.h"
#include "signing/config.h"
#include "version/config.h"

namespace moxel::cli {

// batch-generate --min-difficulty: a node ID's difficulty is 0 to 255, so no key would ever
// reach a value outside; such a value is a bad flag value, refused before anything runs.
struct MinDifficultyFlag {
  int value = 0;
  Error Set(std::string_view text) {
    auto v = flags::ParseInt(text, 32);
    if (!v) return v.error();
    if (*v < 0 || *v > 255) return Error::Msg("a difficulty is between 0 and 255");
    value = static_cast<int>(*v);
    return {};
  }
  std::string String() const { return std::to_string(value); }
  std::string Type() const { return "int"; }
};

// batch-generate: a run time limit; 0 is none, a negative one is a bad flag value.
struct RunLimitFlag {
  Duration value{};
  Error Set(std::string_view text) {
    auto v = ParseDuration(text);
    if (!v) return v.error();
    if (v->count() < 0) return Error::Msg("a duration must not be negative");
    value = *v;
    return {};
  }
  std::string String() const { return FormatDuration(value); }
  std::string Type() const { return "duration"; }
};

// batch-generate
struct BatchGenerateConfig {
  unsigned VersionNumber = 0;
  MinDifficultyFlag MinDifficulty;
  int Concurrency = 0;
  std::string OutputDir;
  uint64_t Count = 0;
  RunLimitFlag Duration;
  bool Screen = true;

  template <typename V>
  void visit(V& v) {
    v("VersionNumber", VersionNumber, R"t(default:"0" help:"version of identity (0 is latest)")t");
    v("MinDifficulty", MinDifficulty,
      R"t(help:"minimum difficulty to output (0 to 255)" default:"30")t");
    v("Concurrency", Concurrency, R"t(help:"worker concurrency" default:"4" min:"1" max:"4096")t");
    v("OutputDir", OutputDir, R"t(help:"output directory to place keys" default:".")t");
    v("Count", Count,
      R"t(help:"stop once this many archives are saved (0: no limit)" default:"0")t");
    v("Duration", Duration, R"t(help:"stop after this long (0: no limit)" default:"0")t");
    v("Screen", Screen,
      R"t(help:"show the statistics screen when standard output is a terminal" default:"true")t");
  }
};

// certificate-authority create
struct NewCAConfig {
  identity::CASetupConfig CA;
  template <typename V>
  void visit(V& v) {
    v("CA", CA, "");
  }
};

// certificate-authority id
struct GetIDConfig {
  identity::PeerCAConfig CA;
  template <typename V>
  void visit(V& v) {
    v("CA", CA, "");
  }
};

// certificate-authority extensions, certificate-authority revoke
struct CAFilesConfig {
  identity::FullCAConfig CA;
  template <typename V>
  void visit(V& v) {
    v("CA", CA, "");
  }
};

// revoke-peer's revoked CA certificate. It has no default: the only path one could guess is
// the local CA's own certificate, and revoking that is never what revoke-peer is for.
struct RevokedCAConfig {
  std::string CertPath;
  Result<identity::PeerCertificateAuthority> Load() const {
    return identity::PeerCAConfig{CertPath}.Load();
  }
  template <typename V>
  void visit(V& v) {
    v("CertPath", CertPath, R"t(help:"path to the certificate chain for this identity")t");
  }
};

// certificate-authority revoke-peer
struct RevokePeerCAConfig {
  identity::FullCAConfig CA;
  RevokedCAConfig PeerCA;
  std::string RevocationDBURL;
  template <typename V>
  void visit(V& v) {
    v("CA", CA, "");
    v("PeerCA", PeerCA, "");
    v("RevocationDBURL", RevocationDBURL, "");
  }
};

// id create
struct NewIDConfig {
  identity::FullCAConfig CA;
  identity::SetupConfig Identity;
  template <typename V>
  void visit(V& v) {
    v("CA", CA, "");
    v("Identity", Identity, "");
  }
};

// id extensions
struct LeafExtConfig {
  identity::PeerConfig Identity;
  template <typename V>
  void visit(V& v) {
    v("Identity", Identity, "");
  }
};

// id revoke
struct RevokeLeafConfig {
  identity::FullCAConfig CA;
  identity::Config Identity;
  template <typename V>
  void visit(V& v) {
    v("CA", CA, "");
    v("Identity", Identity, "");
  }
};

// create, authorize
struct ServiceConfig {
  uint64_t Difficulty = 0;
  unsigned Concurrency = 0;
  std::string ParentCertPath;
  std::string ParentKeyPath;
  signing::CertClientConfig Signer;
  unsigned IdentityVersion = 0;
  version::Config Version;

  template <typename V>
  void visit(V& v) {
    v("Difficulty", Difficulty,
      R"t(default:"30" help:"minimum difficulty for identity generation" max:"255")t");
    v("Concurrency", Concurrency,
      R"t(default:"4" help:"number of concurrent workers for certificate authority generation" max:"4096")t");
    v("ParentCertPath", ParentCertPath,
      R"t(help:"path to the parent authority's certificate chain")t");
    v("ParentKeyPath", ParentKeyPath, R"t(help:"path to the parent authority's private key")t");
    v("Signer", Signer, "");
    v("IdentityVersion", IdentityVersion,
      R"t(default:"0" help:"identity version to use when creating an identity or CA")t");
    v("Version", Version, "");
  }
};

// revocations
struct RevocationsConfig {
  std::string RevocationDBURL;
  template <typename V>
  void visit(V& v) {
    v("RevocationDBURL", RevocationDBURL,
      R"t(default:"kvfile://$CONFDIR/revocations.db" help:"url for revocation database (e.g. kvfile://some.db OR redis://127.0.0.1:6378?db=2&password=rqt874)")t");
  }
};

// batch-generate's settings.
extern BatchGenerateConfig keyCfg;
extern NewCAConfig newCACfg;
extern GetIDConfig getIDCfg;
extern CAFilesConfig caExtCfg;
extern CAFilesConfig revokeCACfg;
extern RevokePeerCAConfig revokePeerCACfg;
extern NewIDConfig newIDCfg;
extern LeafExtConfig leafExtCfg;
extern RevokeLeafConfig revokeLeafCfg;
// Shared by create and authorize.
extern ServiceConfig config;
extern RevocationsConfig revCfg;

// The application directory, unless --identity-dir (--config-dir) was found early.
extern std::string defaultIdentityDir;
extern std::string defaultConfigDir;
// The parsed --identity-dir and --config-dir.
extern std::string identityDir;
extern std::string configDir;
// The dev/release option of every record binding.
extern ::moxel::config::BindOpt defaults;

}  // namespace moxel::cli
