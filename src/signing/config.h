// Settings of the certificate signing client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tlsopts/config.h"

namespace moxel::identity {
struct FullIdentity;
}

namespace moxel::signing {

class Client;

struct CertClientConfig {
  // Empty means the caller supplies the public signing service's address.
  std::string Address;
  tlsopts::Config TLS;

  // Builds TLS options from the identity and TLS (opening the revocation database when
  // revocation handling is on), dials Address with 20-second timeouts and signs with the token:
  // the returned chain in DER, the signed CA first. Defined in signing/client.cpp.
  Result<std::vector<std::vector<uint8_t>>> Sign(const Context& ctx,
                                                 const identity::FullIdentity& ident,
                                                 const std::string& token) const;
  // The first half of Sign: the TLS options and the connection to Address, ready for the
  // client's Sign, for a caller that treats the time before the token is sent differently from
  // the time after.
  Result<std::unique_ptr<Client>> Dial(const Context& ctx,
                                       const identity::FullIdentity& ident) const;

  template <typename V>
  void visit(V& v) {
    v("Address", Address, R"t(help:"address of the certificate signing rpc service")t");
    v("TLS", TLS, "");
  }
};

}  // namespace moxel::signing
