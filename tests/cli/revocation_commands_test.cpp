// The revocation commands, run as a user runs them: the built identity binary in a temporary
// directory with a temporary HOME, identities made with the openssl command, real store files
// (and, built with MOXEL_REVDB_REDIS, a redis-server of the test's own).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "certs/public_key_hash.h"
#include "crypto/pem.h"
#include "extensions/revocation.h"
#include "identity/node_id.h"
#include "identity/revocation_db.h"
#ifdef MOXEL_REVDB_REDIS
#include "storage/redis/redis_server.h"
#endif
#include "support/base64.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace moxel {
namespace {

namespace fs = std::filesystem;
using testing::Base64;
using testing::Outcome;
using testing::ReadFile;
using testing::RunProgram;
using testing::RunShell;
using testing::TempDir;

// One suite name per backend, so that both test programs can be listed side by side.
#ifdef MOXEL_REVDB_REDIS
#define RevocationCommandsTest RevocationCommandsOnRedis
#else
// The macro renames both the fixture class and the suite in each TEST_F below, since TEST_F
// expands its arguments before it builds names. The kvfile build therefore lists its tests as
// RevocationCommandsOnKvfile.
#define RevocationCommandsTest RevocationCommandsOnKvfile
#endif

// The public half of a PEM private key, as openssl prints it: equal for the same key in any
// encoding.
[[maybe_unused]] std::string PublicOf(const fs::path& key) {
  std::string out;
  RunShell("openssl pkey -pubout -in '" + key.string() + "' 2>/dev/null", &out);
  // openssl prints nothing to stdout for a key it can't read. Without this check, two unreadable
  // keys would both give an empty string and compare as equal.
  EXPECT_FALSE(out.empty()) << key;
  return out;
}

// Parses the PEM blocks of a file in file order, so index 0 is the leaf of an identity.cert and
// the CA itself of a ca.cert.
std::vector<crypto::Certificate> Certs(const fs::path& p) {
  std::string pem = ReadFile(p);
  auto certs =
      crypto::CertsFromPEM(std::span(reinterpret_cast<const uint8_t*>(pem.data()), pem.size()));
  EXPECT_TRUE(certs.has_value()) << p;
  // A parse failure is recorded above and gives an empty chain here. Callers therefore check the
  // size before they index, or use at(0), which throws instead of reading out of range.
  return certs.value_or(std::vector<crypto::Certificate>{});
}

// The value that a revocation of this certificate must carry in KeyHash, computed from the
// certificate's own key and not from the command's output. It is a vector so that it can also go
// through Base64 for comparison with a listing.
std::vector<uint8_t> KeyHash(const crypto::Certificate& cert) {
  auto digest = certs::DoubleSHA256PublicKey(cert.Key());
  EXPECT_TRUE(digest.has_value());
  return std::vector<uint8_t>(digest->begin(), digest->end());
}

// gtest builds a new fixture for each test, so no identity or store passes from one test to the
// next. MakeService prepares the input files, Run executes the command, and the other helpers read
// back what it left.
class RevocationCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // MOXEL_BINARY_DIR must be set to the build directory that holds the identity binary; Check
    // finds the kvfile tool relative to the same place.
    binary_ = fs::path(std::getenv("MOXEL_BINARY_DIR")) / "identity";
    ASSERT_TRUE(fs::exists(binary_)) << binary_;
    fs::create_directories(dir_ / "home");
    ids_ = dir_ / "ids";
    // The path is only named here, not created. RevokePeerArgumentErrors relies on that to show
    // that a refused command made no configuration directory.
    conf_ = dir_ / "conf";
  }

  Outcome Run(std::vector<std::string> args) {
    // HOME points into the temporary directory to keep the user's own files out of the run, and
    // TZ=UTC agrees with the zone that Parse demands in timestamps.
    std::vector<std::string> env = {"HOME=" + (dir_ / "home").string(), "PATH=/usr/bin:/bin",
                                    "TZ=UTC", "MOXEL_LOG_NOTIME=1"};
    args.insert(args.begin(), binary_.string());
    return RunProgram(args, env, dir_.path());
  }

  // A self-signed CA (ca.cert, ca.key) for a service, and optionally a leaf (identity.cert with
  // leaf and CA, identity.key), made with openssl. With a root, the CA is signed by that root
  // and ca.cert holds both, as after authorization.
  fs::path MakeService(const std::string& name, bool leaf = false, bool authorized = false) {
    fs::path d = ids_ / name;
    fs::create_directories(d);
    // Each script starts in the service directory, so the file names after it are relative. The
    // path stands in single quotes and must not contain one itself.
    std::string q = "cd '" + d.string() + "' && ";
    std::string ext =
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign";
    EXPECT_EQ(
        RunShell(q + "openssl ecparam -name prime256v1 -genkey -noout -out ca.key 2>/dev/null"), 0);
    if (!authorized) {
      EXPECT_EQ(RunShell(q + "openssl req -x509 -new -key ca.key -subj /O=Moxel -days 1 " + ext +
                         " -out ca.cert 2>/dev/null"),
                0);
    } else {
      // The CA is made from a request here, and openssl x509 -req takes the CA extensions from
      // ca.ext, not from the request. The final cat puts the CA before the root; the order matters
      // because readers of ca.cert take the first certificate as the service's CA.
      EXPECT_EQ(
          RunShell(
              q +
              "openssl ecparam -name prime256v1 -genkey -noout -out root.key && "
              "openssl req -x509 -new -key root.key -subj /O=Moxel -days 1 " +
              ext +
              " -out root.cert && "
              "openssl req -new -key ca.key -subj /O=Moxel -out ca.csr && "
              "printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=critical,keyCertSign\\n' > "
              "ca.ext && "
              "openssl x509 -req -in ca.csr -CA root.cert -CAkey root.key -CAcreateserial "
              "-days 1 -extfile ca.ext -out ca.only && cat ca.only root.cert > ca.cert "
              "2>/dev/null"),
          0);
    }
    if (leaf) {
      // With a self-signed CA, identity.cert ends up with two certificates, the leaf first. After
      // authorization ca.cert holds two itself, so the same cat would give three.
      EXPECT_EQ(
          RunShell(
              q +
              "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out identity.key && "
              "openssl req -new -key identity.key -subj /O=Moxel -out leaf.csr && "
              "openssl x509 -req -in leaf.csr -CA ca.cert -CAkey ca.key -CAcreateserial "
              "-days 1 -out leaf.cert && cat leaf.cert ca.cert > identity.cert 2>/dev/null"),
          0);
    }
    fs::permissions(d / "ca.key", fs::perms::owner_read | fs::perms::owner_write);
    return d;
  }

  // Finds files named stem, digits, extension: for "ca" and "cert", ca.17.cert matches, but
  // ca.cert and identity.17.cert don't, as the whole name must match. Both strings go into the
  // regular expression unescaped, so pass plain words. The result is in directory order, which is
  // unspecified.
  std::vector<std::string> Backups(const fs::path& d, const std::string& stem,
                                   const std::string& ext) {
    std::vector<std::string> out;
    std::regex re(stem + "\\.[0-9]+\\." + ext);
    for (const auto& e : fs::directory_iterator(d)) {
      if (std::regex_match(e.path().filename().string(), re)) out.push_back(e.path().string());
    }
    return out;
  }

  // The three-line blocks of a listing, as (key hash, timestamp line, signature) triples.
  struct Listed {
    // key_hash and signature hold only the text after their labels; timestamp keeps its whole
    // line, label and tab included.
    std::string key_hash, timestamp, signature;
  };
  // Stops at the first block that breaks the format, describes it in *bad and returns the blocks
  // before it. On success *bad is not touched, so the caller must pass in an empty string. Empty
  // output is a valid, empty listing.
  static std::vector<Listed> Parse(const std::string& out, std::string* bad) {
    std::vector<Listed> list;
    std::istringstream in(out);
    std::string a, b, c;
    std::regex ts("\ttimestamp: [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\+0000 UTC");
    while (std::getline(in, a)) {
      if (!std::getline(in, b) || !std::getline(in, c)) {
        *bad = "incomplete block";
        break;
      }
      if (!a.starts_with("certificate public key hash: ") || !std::regex_match(b, ts) ||
          !c.starts_with("\tsignature: ")) {
        *bad = a + "|" + b + "|" + c;
        break;
      }
      // The offsets are the label lengths: "certificate public key hash: " has 29 characters, and
      // "\tsignature: " has 12, counting the tab as one.
      list.push_back({a.substr(29), b, c.substr(12)});
    }
    return list;
  }

  std::string DBURL(const std::string& service) {
#ifdef MOXEL_REVDB_REDIS
    (void)service;
    return "redis://" + redis_.address() + "?db=3";
#else
    // This must stay the path that the commands derive from a service name and --config-dir,
    // because the last test writes through the commands and then opens this URL directly.
    return "kvfile://" + (conf_ / service / "revocations.db").string();
#endif
  }

  // Exit status of the companion tool's consistency check of a store file.
  int Check(const fs::path& db) {
    fs::path tool = binary_.parent_path() / "src" / "tools" / "kvfile" / "kvfile";
    return RunShell("'" + tool.string() + "' check '" + db.string() + "' >/dev/null");
  }

  TempDir dir_{"moxel-revcli"};
  fs::path binary_, ids_, conf_;
#ifdef MOXEL_REVDB_REDIS
  moxel::testing::RedisServer redis_;
#endif
};

#ifndef MOXEL_REVDB_REDIS

// ca.key must stay the same byte for byte, while the certificate is replaced by one that carries a
// revocation of its own key, signed with that key.
TEST_F(RevocationCommandsTest, RevokeCAKeepsTheKeyBacksUpAndAddsASignedRevocationFirst) {
  fs::path d = MakeService("keeper");
  std::string old_cert = ReadFile(d / "ca.cert"), old_key = ReadFile(d / "ca.key");
  std::string old_public = PublicOf(d / "ca.key");
  auto r = Run({"certificate-authority", "revoke", "--identity-dir", (ids_ / "keeper").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadFile(d / "ca.key"), old_key);
  auto cert_backups = Backups(d, "ca", "cert"), key_backups = Backups(d, "ca", "key");
  ASSERT_EQ(cert_backups.size(), 1u);
  ASSERT_EQ(key_backups.size(), 1u);
  EXPECT_EQ(ReadFile(cert_backups[0]), old_cert);
  // The backup is compared by public key, so it may use another PEM encoding than the original.
  EXPECT_EQ(PublicOf(key_backups[0]), old_public);

  auto chain = Certs(d / "ca.cert");
  ASSERT_EQ(chain.size(), 1u);
  const auto& exts = chain[0].Extensions();
  ASSERT_FALSE(exts.empty());
  // The revocation has to be the first extension, not just present.
  EXPECT_EQ(exts[0].id, "2.999.1.2");
  extensions::Revocation rev;
  // Unmarshal and Verify return an error that tests true on failure, so a false result is the
  // success case here and in the tests below.
  ASSERT_FALSE(rev.Unmarshal(exts[0].value));
  EXPECT_FALSE(rev.Verify(chain[0]));
  EXPECT_EQ(rev.KeyHash, KeyHash(chain[0]));
  EXPECT_EQ(RunShell("openssl x509 -noout -in '" + (d / "ca.cert").string() + "'"), 0);
}

// The refusal comes before anything is placed: no backup pair, no further copy of the CA key.
TEST_F(RevocationCommandsTest, RevokeCAOfAnAuthorizedCAWritesNothing) {
  fs::path d = MakeService("keeper", false, true);
  std::string old_cert = ReadFile(d / "ca.cert");
  auto count = [&] { return std::distance(fs::directory_iterator(d), fs::directory_iterator()); };
  auto entries = count();
  for (int attempt = 0; attempt < 2; attempt++) {
    auto r = Run({"certificate-authority", "revoke", "--ca.cert-path", (d / "ca.cert").string(),
                  "--ca.key-path", (d / "ca.key").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("requires parent certificate's private key"), std::string::npos) << r.err;
  }
  EXPECT_EQ(ReadFile(d / "ca.cert"), old_cert);
  EXPECT_EQ(Backups(d, "ca", "cert").size(), 0u);
  EXPECT_EQ(Backups(d, "ca", "key").size(), 0u);
  EXPECT_EQ(count(), entries);
}

TEST_F(RevocationCommandsTest, RevokeLeafReplacesLeafAndKeyAndRevokesTheOldOne) {
  fs::path d = MakeService("keeper", true);
  std::string old_cert = ReadFile(d / "identity.cert"), old_key = ReadFile(d / "identity.key");
  std::string old_public = PublicOf(d / "identity.key");
  auto old_leaf = Certs(d / "identity.cert");
  ASSERT_EQ(old_leaf.size(), 2u);
  auto r = Run({"id", "revoke", "--identity-dir", d.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(ReadFile(d / "identity.key"), old_key);
  auto chain = Certs(d / "identity.cert");
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_FALSE(chain[0] == old_leaf[0]);
  // The new leaf is checked against the CA in its own file; false again means no error.
  EXPECT_FALSE(chain[0].CheckSignatureFrom(chain[1]));
  bool found = false;
  // The extension is looked up by its id, as its place in a leaf is not fixed by this test. It
  // names the old leaf's key, not the new one's, and is signed by the CA.
  for (const auto& e : chain[0].Extensions()) {
    if (e.id != "2.999.1.2") continue;
    extensions::Revocation rev;
    ASSERT_FALSE(rev.Unmarshal(e.value));
    EXPECT_EQ(rev.KeyHash, KeyHash(old_leaf[0]));
    EXPECT_FALSE(rev.Verify(chain[1]));
    found = true;
  }
  EXPECT_TRUE(found);
  auto cert_backups = Backups(d, "identity", "cert"), key_backups = Backups(d, "identity", "key");
  ASSERT_EQ(cert_backups.size(), 1u);
  ASSERT_EQ(key_backups.size(), 1u);
  EXPECT_EQ(ReadFile(cert_backups[0]), old_cert);
  EXPECT_EQ(PublicOf(key_backups[0]), old_public);
  // Different file bytes could come from a mere re-encoding; different public halves prove that a
  // new key was made.
  EXPECT_NE(PublicOf(d / "identity.key"), old_public);
  // The CA is untouched.
  EXPECT_TRUE(Backups(d, "ca", "cert").empty());
}

// The listing only reads: a missing file is refused, not created. The commands that store
// revocations create it (here through the same database code they use).
TEST_F(RevocationCommandsTest, RevocationsOnAMissingFileFailsAndAWriterCreatesAnEmptyStore) {
  fs::path db = dir_ / "fresh.db";
  auto r = Run({"revocations", "--revocation-dburl", "kvfile://" + db.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(db));
  {
    auto made = identity::NewRevocationDB("kvfile://" + db.string());
    ASSERT_TRUE(made.has_value()) << made.error().String();
    // The store is closed before the binary opens the same file from another process.
    ASSERT_FALSE((*made)->Close());
  }
  r = Run({"revocations", "--revocation-dburl", "kvfile://" + db.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // A new store: two metas, the free list and the root with its empty bucket, four pages.
  if (sysconf(_SC_PAGESIZE) == 4096) {
    // The expected length is 8 × 4096 = 32768 bytes, checked only where the system page has 4096
    // bytes.
    EXPECT_EQ(fs::file_size(db), 32768u);
  }
  EXPECT_EQ(Check(db), 0);
  // The comparison is exact, so a single permission bit for group or others fails it.
  EXPECT_EQ(fs::status(db).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // With a service argument the file lies in the service's configuration directory.
  fs::create_directories(conf_ / "keeper");
  // The service directory exists but has no store, so the command must fail without creating one.
  // Copying in the empty store then makes the same command succeed.
  auto s = Run({"revocations", "keeper", "--config-dir", conf_.string()});
  EXPECT_EQ(s.status, 1) << "there is no keeper database yet: " << s.err;
  EXPECT_FALSE(fs::exists(conf_ / "keeper" / "revocations.db"));
  fs::copy_file(db, conf_ / "keeper" / "revocations.db");
  s = Run({"revocations", "keeper", "--config-dir", conf_.string()});
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.out, "");
}

TEST_F(RevocationCommandsTest, RevokePeerArgumentErrors) {
  MakeService("keeper");
  auto one = Run({"certificate-authority", "revoke-peer", "keeper", "--identity-dir", ids_.string(),
                  "--config-dir", conf_.string()});
  EXPECT_EQ(one.status, 2);
  EXPECT_NE(one.err.find("needs the path of the revoked CA certificate too"), std::string::npos)
      << one.err;
  EXPECT_FALSE(fs::exists(conf_));

  // Without a peer path there is nothing to revoke (the local CA is never the default).
  auto none =
      Run({"certificate-authority", "revoke-peer", "--identity-dir", (ids_ / "keeper").string()});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("no revoked CA certificate"), std::string::npos) << none.err;

  // Given one, an empty database URL still fails when the database is opened.
  auto no_db =
      Run({"certificate-authority", "revoke-peer", "--identity-dir", (ids_ / "keeper").string(),
           "--peer-ca.cert-path", (MakeService("other") / "ca.cert").string()});
  EXPECT_EQ(no_db.status, 1);
  EXPECT_NE(no_db.err.find("revocation database error: Could not parse DB URL"), std::string::npos)
      << no_db.err;

  auto help = Run({"certificate-authority", "revoke-peer", "--help"});
  EXPECT_NE(help.out.find("filed under the revoked CA's node ID"), std::string::npos) << help.out;
}

#endif

// Two peers revoked with the local CA are listed in ascending node-ID order.
TEST_F(RevocationCommandsTest, RevokePeerThenListBothPeers) {
  fs::path local = MakeService("keeper");
  std::vector<fs::path> peers = {MakeService("peer1"), MakeService("peer2")};
  fs::create_directories(conf_ / "keeper");
  for (const auto& p : peers) {
#ifdef MOXEL_REVDB_REDIS
    // This build passes every path and the store URL as flags, while the kvfile build uses the
    // service and certificate arguments, so the two programs cover both forms of the command.
    auto r =
        Run({"certificate-authority", "revoke-peer", "--ca.cert-path", (local / "ca.cert").string(),
             "--ca.key-path", (local / "ca.key").string(), "--peer-ca.cert-path",
             (p / "ca.cert").string(), "--revocation-dburl", DBURL("keeper")});
#else
    auto r = Run({"certificate-authority", "revoke-peer", "keeper", (p / "ca.cert").string(),
                  "--identity-dir", ids_.string(), "--config-dir", conf_.string()});
#endif
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
  }
#ifdef MOXEL_REVDB_REDIS
  auto list = Run({"revocations", "--revocation-dburl", DBURL("keeper")});
#else
  auto list = Run({"revocations", "keeper", "--config-dir", conf_.string()});
#endif
  ASSERT_EQ(list.status, 0) << list.err;
#ifndef MOXEL_REVDB_REDIS
  EXPECT_EQ(Check(conf_ / "keeper" / "revocations.db"), 0);
#endif
  std::string bad;
  auto listed = Parse(list.out, &bad);
  // Checked before the count, so a malformed block is reported as such and not just as a missing
  // entry.
  EXPECT_EQ(bad, "");
  ASSERT_EQ(listed.size(), 2u) << list.out;

  struct Expected {
    std::string id, key_hash;
  };
  // The keys are new in each run, so either peer may sort first. The expected order is worked out
  // from the certificates, independently of the listing.
  std::vector<Expected> want;
  for (const auto& p : peers) {
    auto cert = Certs(p / "ca.cert").at(0);
    auto id = identity::NodeIDFromCert(cert);
    ASSERT_TRUE(id.has_value());
    want.push_back({std::string(id->Array().begin(), id->Array().end()), Base64(KeyHash(cert))});
  }
  // Node IDs order as unsigned bytes.
  std::sort(want.begin(), want.end(), [](auto& a, auto& b) {
    // Plain char may be signed: byte 0x80 would then be -128 and sort before 0x7f (127). As
    // uint8_t it is 128 and sorts after it.
    return std::lexicographical_compare(a.id.begin(), a.id.end(), b.id.begin(), b.id.end(),
                                        [](char x, char y) { return uint8_t(x) < uint8_t(y); });
  });
  EXPECT_EQ(listed[0].key_hash, want[0].key_hash);
  EXPECT_EQ(listed[1].key_hash, want[1].key_hash);

  // Each revocation is signed by the local CA and filed under its peer's node ID.
  auto local_cert = Certs(local / "ca.cert").at(0);
  auto db = identity::NewRevocationDB(DBURL("keeper"));
  ASSERT_TRUE(db.has_value()) << db.error().String();
  for (const auto& p : peers) {
    // The peer's CA goes second, where a leaf-first chain has its CA, and the revocation found
    // must carry that certificate's key hash.
    std::vector<crypto::Certificate> chain = {local_cert, Certs(p / "ca.cert").at(0)};
    auto rev = (*db)->Get(Context::Background(), chain);
    // The outer value says that the lookup worked, the inner one that a revocation was found; a
    // missing entry would fail only the second test.
    ASSERT_TRUE(rev.has_value() && rev->has_value());
    EXPECT_FALSE((*rev)->Verify(local_cert));
    EXPECT_EQ((*rev)->KeyHash, KeyHash(chain[1]));
  }
  (*db)->Close();
}

}  // namespace
}  // namespace moxel
