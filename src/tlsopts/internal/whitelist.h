// The built-in peer CA whitelist: used when whitelist checking is on and no whitelist file is
// named.
#pragma once

#include <string_view>

namespace moxel::tlsopts {

// One self-signed P-256 CA certificate (subject and issuer O=Moxel, zero validity, key usage
// certificate signing, extended key usage server authentication, CA true), as PEM.
extern const std::string_view kDefaultPeerCAWhitelist;

}  // namespace moxel::tlsopts
