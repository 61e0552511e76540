// TLS settings of a node: revocation database, peer CA whitelist, accepted identity versions and
// the extension settings. "$CONFDIR" in a default is replaced by the configuration directory.
#pragma once

#include <string>

#include "extensions/config.h"

namespace moxel::tlsopts {

struct Config {
  std::string RevocationDBURL;
  std::string PeerCAWhitelistPath;
  bool UsePeerCAWhitelist = false;
  std::string PeerIDVersions;
  extensions::Config Extensions;

  template <typename V>
  void visit(V& v) {
    v("RevocationDBURL", RevocationDBURL,
      R"t(help:"url for revocation database (e.g. kvfile://some.db OR redis://127.0.0.1:6378?db=2&password=rqt874)" default:"kvfile://$CONFDIR/revocations.db")t");
    v("PeerCAWhitelistPath", PeerCAWhitelistPath,
      R"t(help:"path to the CA cert whitelist (peer identities must be signed by one these to be verified). this will override the default peer whitelist")t");
    v("UsePeerCAWhitelist", UsePeerCAWhitelist,
      R"t(help:"if true, uses peer ca whitelist checking" devDefault:"false" releaseDefault:"true")t");
    v("PeerIDVersions", PeerIDVersions,
      R"t(default:"latest" help:"identity version(s) the server will be allowed to talk to")t");
    v("Extensions", Extensions, "");
  }
};

}  // namespace moxel::tlsopts
