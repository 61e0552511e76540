/*
 * Makes a throwaway set of P-256 keys and certificates with the openssl command line and hands
 * their contents out by name. The first call of Dir creates a fresh directory under /tmp, runs one
 * shell script in it and keeps the path in a static, so later reads see the same files. If a step
 * fails, the log is printed and the process aborts.
 */
#include "test_pki.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace moxel::testing {

// std::system gives a wait status, not an exit code, so it is unpacked here. A command ended by a
// signal gives -1, which the caller's test against 0 also treats as failure.
int Run(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::string& TestPKI::Dir() {
  static const std::string dir = [] {
    // mkdtemp writes the chosen name over the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/identity-pki-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    std::string d = tmpl;
    std::string script = "set -e; cd '" + d + "'\n" + R"sh(
      exec >log 2>&1
      printf 'basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n' > ca.ext
      printf 'keyUsage=critical,digitalSignature\nbasicConstraints=critical,CA:false\n' > leaf.ext
      gen() { openssl ecparam -name prime256v1 -genkey -noout -out "$1"; }
      selfsigned() {
        openssl req -x509 -new -key "$1" -subj /O=Moxel -days 1 -out "$2" \
          -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign,cRLSign
      }
      signed() {  # key cert issuer-cert issuer-key extfile
        openssl req -new -key "$1" -subj /O=Moxel -out "$2.csr"
        openssl x509 -req -in "$2.csr" -CA "$3" -CAkey "$4" -CAcreateserial -days 1 \
          -extfile "$5" -out "$2"
      }
      gen root.key; selfsigned root.key root.cert
      gen ca.key; selfsigned ca.key ca.cert
      openssl pkcs8 -topk8 -nocrypt -in ca.key -out ca.p8.key
      gen sub.key; signed sub.key sub.cert root.cert root.key ca.ext
      gen leaf.ec.key; signed leaf.ec.key leaf.cert ca.cert ca.key leaf.ext
      openssl pkcs8 -topk8 -nocrypt -in leaf.ec.key -out leaf.key
      gen v1.key
      openssl req -x509 -new -key v1.key -subj /O=Moxel -days 1 -out v1.cert \
        -addext basicConstraints=critical,CA:true -addext 2.999.2.1=DER:01
    )sh";
    // Single quotes allow no escape in the shell, so each ' in the script becomes '\'' (close,
    // literal quote, reopen).
    if (Run("sh -c '" +
            [&] {
              std::string quoted;
              for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
              return quoted;
            }() +
            "'") != 0) {
      std::fprintf(stderr, "making the test PKI failed:\n%s\n", ReadFile(d + "/log").c_str());
      std::abort();
    }
    return d;
  }();
  return dir;
}

std::string TestPKI::Read(const std::string& name) { return ReadFile(Path(name)); }

}  // namespace moxel::testing
