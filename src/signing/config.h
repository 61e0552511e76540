// Settings of the certificate signing client.
#pragma once

#include <string>

#include "tlsopts/config.h"

namespace moxel::signing {

struct CertClientConfig {
  // Empty means the caller supplies the public signing service's address.
  std::string Address;
  tlsopts::Config TLS;

  template <typename V>
  void visit(V& v) {
    v("Address", Address, R"t(help:"address of the certificate signing rpc service")t");
    v("TLS", TLS, "");
  }
};

}  // namespace moxel::signing
