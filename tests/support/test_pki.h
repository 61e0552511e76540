// Certificates and keys made by the openssl command, so that loading is checked against files
// that our own writer did not make. They are made once per build (tests/support/CMakeLists.txt)
// into one directory of the build tree, which tests only read:
//   root.key root.cert   a self-signed CA (O=Moxel), SEC 1 key
//   ca.key ca.cert       a self-signed CA, SEC 1 key; ca.p8.key the same key as PKCS#8
//   sub.key sub.cert     a CA signed by root
//   leaf.key leaf.cert   a leaf signed by ca (PKCS#8 key)
//   v1.cert              a self-signed CA whose identity-version extension holds 0x01
#pragma once

#include <string>

namespace moxel::testing {

class TestPKI {
 public:
  static const std::string& Dir();
  static std::string Path(const std::string& name) { return Dir() + "/" + name; }
  static std::string Read(const std::string& name);
};

}  // namespace moxel::testing
