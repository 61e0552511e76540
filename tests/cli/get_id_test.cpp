// `identity certificate-authority id`, run as a user would: the built binary, a temporary HOME,
// CA certificates made by the openssl command, and the node ID computed independently with
// openssl's digests and a Base58Check written here in Python.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using moxel::testing::Outcome;
using moxel::testing::ReadFile;
using moxel::testing::RunCapturing;
using moxel::testing::ShellQuote;

class GetIDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ + "/home");
    binary_ = IDENTITY_BINARY;
    ASSERT_TRUE(fs::exists(binary_)) << binary_;
  }
  int Sh(const std::string& script) { return RunCapturing(dir_, script).status; }

  // A self-signed P-256 CA; ext_value is the identity-version extension's byte in hex, or
  // empty for none.
  std::string MakeCA(const std::string& name, const std::string& ext_value = "") {
    std::string ext = ext_value.empty() ? "" : " -addext 2.999.2.1=DER:" + ext_value;
    EXPECT_EQ(Sh("openssl ecparam -name prime256v1 -genkey -noout -out " + name +
                 ".key && "
                 "openssl req -x509 -new -key " +
                 name + ".key -subj /O=Moxel -days 1 -out " + name +
                 ".cert -addext basicConstraints=critical,CA:true" + ext),
              0)
        << ReadFile(dir_ + "/sh.log");
    return dir_ + "/" + name + ".cert";
  }

  // The report the command must print for a version-0 CA, computed without our code.
  std::string Expected(const std::string& cert) {
    std::string script =
        "openssl x509 -in " + ShellQuote(cert) +
        " -pubkey -noout | openssl pkey -pubin "
        "-outform DER | openssl dgst -sha256 -binary | openssl dgst -sha256 -binary > hash.bin";
    EXPECT_EQ(Sh(script), 0);
    const char* py = R"py(
import hashlib, sys
h = bytearray(open(sys.argv[1], 'rb').read())
h[31] = 0  # identity version 0
alphabet = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz'
data = bytes([0]) + bytes(h)
data += hashlib.sha256(hashlib.sha256(data).digest()).digest()[:4]
n = int.from_bytes(data, 'big')
text = ''
while n:
    n, r = divmod(n, 58)
    text = alphabet[r] + text
text = '1' * (len(data) - len(data.lstrip(b'\0'))) + text
bits = 8
for b in reversed(h[:31]):
    if b:
        bits += (b & -b).bit_length() - 1
        break
    bits += 8
print('base58-check node ID:\t%s' % text)
print('hex node ID:\t\t%s' % h.hex())
print('node ID bytes:\t\t[%s]' % ' '.join(str(b) for b in h))
print('difficulty:\t\t%d' % bits)
)py";
    std::ofstream(dir_ + "/report.py") << py;
    EXPECT_EQ(Sh("python3 report.py hash.bin > expected.txt"), 0);
    return ReadFile(dir_ + "/expected.txt");
  }

  Outcome Run(const std::string& args, const std::string& env = "") {
    return RunCapturing(dir_, "env -u XDG_DATA_HOME HOME=" + ShellQuote(dir_ + "/home") +
                                  " MOXEL_LOG_NOTIME=1 " + env + " " + ShellQuote(binary_) +
                                  " certificate-authority id " + args);
  }

  moxel::testing::TempDir tmp_{"identity-getid"};
  std::string dir_ = tmp_.path().string(), binary_;
};

TEST_F(GetIDTest, ReportsTheNodeIDOfOpenSSLCertificates) {
  for (const char* ext : {"", "00"}) {
    std::string cert = MakeCA(std::string("ca") + ext, ext);
    std::string want = Expected(cert);
    Outcome o = Run("--ca.cert-path " + ShellQuote(cert));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, want) << "extension " << ext;
    EXPECT_NE(o.out.find("00\n"), std::string::npos);  // version byte of the hex line
  }
}

TEST_F(GetIDTest, FindsTheCertificateWhereTheDirectoriesSay) {
  std::string cert = MakeCA("ca");
  std::string want = Expected(cert);

  std::string appdir = dir_ + "/home/.local/share/moxel/identity";
  fs::create_directories(appdir);
  fs::copy_file(cert, appdir + "/ca.cert");
  Outcome o = Run("");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, want);

  fs::create_directories(dir_ + "/elsewhere");
  fs::copy_file(cert, dir_ + "/elsewhere/ca.cert");
  fs::remove(appdir + "/ca.cert");
  o = Run("--identity-dir " + ShellQuote(dir_ + "/elsewhere"));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, want);

  // A chain file reports its first certificate.
  std::string parent = MakeCA("parent");
  std::ofstream(dir_ + "/chain.cert") << ReadFile(cert) << ReadFile(parent);
  o = Run("--ca.cert-path chain.cert");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, want);
}

TEST_F(GetIDTest, Failures) {
  std::string v1 = MakeCA("v1", "01");
  std::ofstream(dir_ + "/damaged.cert")
      << "-----BEGIN CERTIFICATE-----\nMIIBAAAAAAAA\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string args, want_err;
  } cases[] = {
      {"--ca.cert-path v1.cert", "identity error: node ID version error: unknown version"},
      {"--ca.cert-path missing.cert", "file or directory not found error: "},
      {"--ca.cert-path damaged.cert", "unable to parse: unable to parse certificate at index 0"},
  };
  for (const Case& c : cases) {
    Outcome o = Run(c.args);
    EXPECT_EQ(o.status, 1) << c.args;
    EXPECT_EQ(o.out, "") << c.args;
    EXPECT_NE(o.err.find(c.want_err), std::string::npos) << c.args << "\n" << o.err;
  }
}

// The report is the whole result: an output that cannot take it fails the command. Inputs of
// no sane size (a huge sparse file) or no regular files (a device without end) are refused,
// never read into memory.
TEST_F(GetIDTest, LostOutputAndHugeInputsFail) {
  MakeCA("ca");
  ASSERT_EQ(Sh("truncate -s 3G sparse.cert && mkdir conf && ln -s /dev/zero conf/config.yaml"), 0);
  struct Case {
    std::string args, want_err;
  } cases[] = {
      {"--ca.cert-path ca.cert >/dev/full", "unable to write the node ID report: "},
      {"--ca.cert-path ca.cert >&-", "unable to write the node ID report: "},
      {"--ca.cert-path /dev/zero", "read /dev/zero: not a regular file"},
      {"--ca.cert-path sparse.cert", "file is larger than"},
      {"--ca.cert-path ca.cert --config-dir conf", "read conf/config.yaml: not a regular file"},
  };
  for (const Case& c : cases) {
    Outcome o = Run(c.args);
    EXPECT_EQ(o.status, 1) << c.args << "\n" << o.err;
    EXPECT_NE(o.err.find(c.want_err), std::string::npos) << c.args << "\n" << o.err;
  }
}

}  // namespace
