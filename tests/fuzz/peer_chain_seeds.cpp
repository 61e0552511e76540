// Writes the seed corpus of fuzz_peer_chain into a directory: chains of the test PKI in the
// target's input form (each certificate a 3-byte big-endian length and its DER), valid ones and
// the damage a peer might send.
//   fuzz_peer_chain_seeds DIR
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "certs/create.h"
#include "certs/template.h"
#include "identity/records.h"
#include "tlsopts/test_pki.h"

namespace moxel {
namespace {

using Raw = std::vector<std::vector<uint8_t>>;

// The length takes the low 24 bits of the size, high byte first: a certificate of 700 bytes gets
// 00 02 bc before its DER. An empty chain gives an empty file.
std::vector<uint8_t> Encode(const Raw& chain) {
  std::vector<uint8_t> out;
  for (const auto& der : chain) {
    out.push_back(static_cast<uint8_t>(der.size() >> 16));
    out.push_back(static_cast<uint8_t>(der.size() >> 8));
    out.push_back(static_cast<uint8_t>(der.size()));
    out.insert(out.end(), der.begin(), der.end());
  }
  return out;
}

std::vector<uint8_t> Der(const crypto::Certificate& c) { return {c.Raw().begin(), c.Raw().end()}; }

// Replaces a file of the same name. The directory must exist already, since the stream does not
// create it; a failed open shows in the returned state.
bool Write(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
  std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace
}  // namespace moxel

int main(int argc, char** argv) {
  using namespace moxel;
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_peer_chain_seeds DIR\n");
    return 2;
  }
  std::string dir = argv[1];
  auto root = nettest::NewCA();
  auto ca = std::make_shared<identity::FullCertificateAuthority>(nettest::NewCA(&root));
  auto node = nettest::NewNode();
  auto three = nettest::NewIdentity(*ca);
  auto renewed = std::make_shared<identity::FullIdentity>(nettest::NewIdentity(*ca));
  // A true result is an error and ends the program before any seed is written. The chain of
  // renewed is encoded only after this call, so its seed shows the identity as Revoke left it.
  if (identity::NewManageableFullIdentity(renewed, ca).Revoke()) return 1;

  auto key = crypto::GeneratePrivateKey();
  auto tmpl = certs::LeafTemplate();
  if (!key || !tmpl) return 1;
  auto lone = certs::CreateSelfSignedCertificate(*key, *tmpl);
  if (!lone) return 1;

  Raw two = node.RawChain();
  Raw truncated = two;
  // The CA is halved before encoding, so its length prefix matches the shortened bytes: the damage
  // lies in the DER, not in the framing.
  truncated[1].resize(truncated[1].size() / 2);
  std::vector<uint8_t> overlong = Encode(two);
  // The first length becomes 16777215, so the target takes the leaf, the second prefix and the CA
  // together as one certificate.
  overlong[0] = overlong[1] = overlong[2] = 0xff;
  Raw wrong_ca = {Der(node.Leaf), Der(ca->Cert)};
  std::vector<uint8_t> junk = {0x30, 0x82, 0x01, 0x00, 0x30, 0x03, 0x02, 0x01, 0x02};

  // The chain of && stops at the first failed write; files written before it stay in the
  // directory.
  bool ok = Write(dir, "valid-2", Encode(two)) && Write(dir, "valid-3", Encode(three.RawChain())) &&
            Write(dir, "renewed-leaf", Encode(renewed->RawChain())) &&
            Write(dir, "lone-leaf", Encode({Der(*lone)})) &&
            Write(dir, "reversed", Encode({two[1], two[0]})) &&
            Write(dir, "wrong-ca", Encode(wrong_ca)) &&
            Write(dir, "truncated-ca", Encode(truncated)) &&
            Write(dir, "length-past-end", overlong) &&
            Write(dir, "junk-after-leaf", Encode({two[0], junk}));
  if (!ok) {
    std::fprintf(stderr, "cannot write to %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
