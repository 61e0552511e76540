// Settings of the certificate extension handlers, bound as part of the TLS settings.
#pragma once

namespace moxel::extensions {

struct Config {
  // Whether a revocation database is opened for the revocation extension.
  bool Revocation = false;
  // Stored, but no verification step reads it.
  bool WhitelistSignedLeaf = false;

  template <typename V>
  void visit(V& v) {
    v("Revocation", Revocation,
      R"t(default:"true" help:"if true, client leaves may contain the most recent certificate revocation for the current certificate")t");
    v("WhitelistSignedLeaf", WhitelistSignedLeaf,
      R"t(default:"false" help:"if true, client leaves must contain a valid \"signed certificate extension\" (NB: verified against certs in the peer ca whitelist; i.e. if true, a whitelist must be provided)")t");
  }
};

}  // namespace moxel::extensions
