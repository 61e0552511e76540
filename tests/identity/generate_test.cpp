#include "identity/generate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "certs/verify.h"
#include "crypto/hash.h"
#include "extensions/errors.h"
#include "identity/config.h"
#include "identity/files.h"
#include "identity/node_id.h"
#include "nodeid/errors.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace moxel::identity {
namespace {

using moxel::testing::TestPKI;

// The node ID computed from the key by hand: double SHA-256 of the DER SubjectPublicKeyInfo,
// byte 31 replaced by the version.
nodeid::NodeID IndependentID(const crypto::PrivateKey& key) {
  auto der = crypto::MarshalPKIXPublicKey(*crypto::PublicKeyFromPrivate(key));
  EXPECT_TRUE(der.has_value());
  crypto::Digest d = crypto::DoubleSha256(*der);
  // Zero is the version of every key this helper is given, so it fits only IDs made for version 0;
  // an ID of another version would differ in this byte.
  d[31] = 0;
  return nodeid::NodeID(d);
}

// Collects the text under a lock, so that Write and text() may run on different threads; text()
// returns a copy for the same reason. The using-declaration keeps the other Write overloads of the
// base visible, which the override would otherwise hide.
class StringWriter final : public Writer {
 public:
  using Writer::Write;
  moxel::Error Write(std::span<const uint8_t> data) override {
    std::lock_guard lock(mu_);
    text_.append(data.begin(), data.end());
    return moxel::Error();
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// The dereference relies on version 0 being known. Version 1 is not, as the tests for unknown
// versions show.
nodeid::IDVersion V0() { return *nodeid::GetIDVersion(0); }

TEST(GenerateKey, AcceptsTheFirstKeyAtLowMinimumsAndReachesHigherOnes) {
  for (uint16_t min : {0, 8, 13}) {
    auto k = GenerateKey(Context::Background(), min, V0());
    ASSERT_TRUE(k.has_value()) << k.error().String();
    EXPECT_EQ(k->ID, IndependentID(k->Key));
    // The minimum is a lower bound: a key found for 8 may well have a higher difficulty, so a test
    // for equality would fail at random.
    EXPECT_GE(*k->ID.Difficulty(), min);
  }
}

// The context is cancelled before the search starts, which leaves no race between the two. A
// difficulty of 60 is out of reach, so a lucky key cannot hide a search that ignores its context.
TEST(GenerateKey, StopsWithTheContextErrorInTheNodeIDClass) {
  auto [canceled, cancel] = WithCancel(Context::Background());
  cancel();
  auto k = GenerateKey(canceled, 60, V0());
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().String(), "node ID error: context canceled");
  // The class adds its prefix to the message, yet Is must still find the cancellation underneath,
  // so callers can test for it without comparing text.
  EXPECT_TRUE(Is(k.error(), ErrCanceled));

  // A search that cannot succeed ends at its deadline.
  auto [timed, release] = WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  auto late = GenerateKey(timed, 200, V0());
  release();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().String(), "node ID error: context deadline exceeded");
}

// The callback steers the search: false goes on, true ends it without an error, and a failure ends
// it with that failure. Here 8 is the minimum difficulty and 4 the number of workers.
TEST(GenerateKeys, CallsBackFromEveryWorkerUntilDone) {
  std::atomic<int> calls{0};
  std::mutex mu;
  std::set<size_t> threads;
  std::set<nodeid::NodeID> ids;
  moxel::Error err =
      GenerateKeys(Context::Background(), 8, 4, V0(), [&](const GeneratedKey& k) -> Result<bool> {
        // Workers call back concurrently and the sets are not thread-safe. Counting under the same
        // lock keeps the number of calls in step with the number of inserted IDs.
        std::lock_guard lock(mu);
        threads.insert(std::hash<std::thread::id>()(std::this_thread::get_id()));
        ids.insert(k.ID);
        return ++calls >= 200;
      });
  EXPECT_TRUE(err.ok()) << err.String();
  int after = calls.load();
  // Workers that already hold a key when the 200th call returns true may still deliver it, so the
  // total can be 203, say, but not less than 200.
  EXPECT_GE(after, 200);
  // Every worker has stopped on return: no callback comes later.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls.load(), after);
  // More than one thread is all that can be demanded: on a busy machine one of the four workers
  // may not deliver a key before the end.
  EXPECT_GT(threads.size(), 1u);
  // One ID per call means that no two workers produced the same key; a repeated key would leave
  // the set smaller than the count.
  EXPECT_EQ(ids.size(), static_cast<size_t>(after));

  moxel::Error failed =
      GenerateKeys(Context::Background(), 8, 3, V0(), [](const GeneratedKey&) -> Result<bool> {
        return Fail(moxel::Error::Msg("callback failed"));
      });
  // The callback's error comes back as it was, without the "node ID error: " prefix that a
  // cancelled search gets.
  EXPECT_EQ(failed.String(), "callback failed");
}

// A concurrency of 0 must also give a CA, not a search without workers that never ends.
TEST(NewCA, SelfSignedWithProgress) {
  for (unsigned concurrency : {0u, 3u}) {
    StringWriter out;
    NewCAOptions opts;
    opts.Difficulty = 12;
    opts.Concurrency = concurrency;
    opts.Logger = &out;
    auto ca = NewCA(Context::Background(), opts);
    ASSERT_TRUE(ca.has_value()) << ca.error().String();
    EXPECT_TRUE(ca->RestChain.empty());
    EXPECT_TRUE(ca->Cert.CheckSignatureFrom(ca->Cert).ok());
    EXPECT_TRUE(ca->Cert.Key().Equal(*crypto::PublicKeyFromPrivate(ca->Key)));
    ASSERT_FALSE(ca->Cert.Extensions().empty());
    // The comparison covers position, criticality and value: this extension comes last in a CA
    // certificate. Leaves must not carry it, as the NewIdentity test checks.
    EXPECT_EQ(ca->Cert.Extensions().back(), (crypto::Extension{"2.999.2.1", false, {0x00}}));
    auto from_cert = NodeIDFromCert(ca->Cert);
    ASSERT_TRUE(from_cert.has_value());
    EXPECT_EQ(ca->ID, *from_cert);
    EXPECT_EQ(ca->ID, IndependentID(ca->Key));
    EXPECT_GE(*ca->ID.Difficulty(), 12);

    std::string text = out.text();
    const std::string head = "Generating key with a minimum a difficulty of 12...\n";
    ASSERT_TRUE(text.starts_with(head)) << text;
    std::string found = Format("\nFound a key with difficulty %d!\n", *ca->ID.Difficulty());
    ASSERT_TRUE(text.ends_with(found)) << text;
    // Cutting off the head and the found line leaves just the status lines. The newline that ends
    // the last of them belongs to the found text, so the remainder ends with the difficulty.
    std::string lines = text.substr(head.size(), text.size() - head.size() - found.size());
    ASSERT_TRUE(lines.starts_with("\rGenerated ")) << lines;
    // Each status line begins with a carriage return; the last shows the found difficulty.
    size_t last = lines.rfind('\r');
    EXPECT_TRUE(
        lines.substr(last).ends_with(Format("; best difficulty so far: %d", *ca->ID.Difficulty())))
        << lines.substr(last);
    // The text starts with a carriage return, so the first match is at index 1 and the search
    // starts there too. Hence at - 1 is never below 0, and at + 1 moves each later search past the
    // previous match.
    for (size_t at = 0; (at = lines.find("Generated", at + 1)) != std::string::npos;) {
      EXPECT_EQ(lines[at - 1], '\r');
    }
  }
}

// The status lines of many searches on many workers, as written: neither the count nor the best
// difficulty ever goes back, and the last line, written once every worker has stopped, shows the
// highest count of all.
TEST(NewCA, ProgressNeverGoesBack) {
  const std::regex status("\rGenerated ([0-9]+) keys; best difficulty so far: ([0-9]+)");
  for (int run = 0; run < 100; run++) {
    StringWriter out;
    NewCAOptions opts;
    opts.Difficulty = 22;
    opts.Concurrency = 15;
    opts.Logger = &out;
    auto ca = NewCA(Context::Background(), opts);
    ASSERT_TRUE(ca.has_value()) << ca.error().String();
    const std::string text = out.text();
    uint64_t count = 0;
    int best = 0, lines = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), status), end; it != end; ++it) {
      uint64_t n = std::stoull((*it)[1]);
      int d = std::stoi((*it)[2]);
      ASSERT_GE(n, count) << "run " << run << ":\n" << text;
      ASSERT_GE(d, best) << "run " << run << ":\n" << text;
      count = n;
      best = d;
      lines++;
    }
    ASSERT_GT(lines, 0) << text;
    EXPECT_EQ(best, *ca->ID.Difficulty());
  }
}

TEST(NewCA, CanceledOrUnknownVersionWritesNoFoundLine) {
  auto [canceled, cancel] = WithCancel(Context::Background());
  cancel();
  StringWriter out;
  NewCAOptions opts;
  opts.Difficulty = 30;
  opts.Logger = &out;
  auto ca = NewCA(canceled, opts);
  ASSERT_FALSE(ca.has_value());
  EXPECT_EQ(ca.error().String(), "node ID error: context canceled");
  // Status text may have been written before the cancellation was noticed; only the found line is
  // ruled out.
  EXPECT_EQ(out.text().find("Found"), std::string::npos);

  // The difficulty of 30 is still set and this context is never cancelled, so the version has to
  // be refused before the search, or the test would run very long.
  opts.VersionNumber = 1;
  auto v1 = NewCA(Context::Background(), opts);
  ASSERT_FALSE(v1.has_value());
  EXPECT_EQ(v1.error().String(), "node ID version error: unknown version");
}

TEST(NewCA, SignedByAParent) {
  auto parent = FullCAConfig{TestPKI::Path("root.cert"), TestPKI::Path("root.key")}.Load();
  ASSERT_TRUE(parent.has_value()) << parent.error().String();
  NewCAOptions opts;
  opts.Difficulty = 8;
  opts.ParentCert = parent->Cert;
  opts.ParentKey = parent->Key;
  auto ca = NewCA(Context::Background(), opts);
  ASSERT_TRUE(ca.has_value()) << ca.error().String();
  // The parent is a root without a chain of its own, so the new CA's rest chain holds the parent
  // and nothing else.
  ASSERT_EQ(ca->RestChain.size(), 1u);
  EXPECT_EQ(ca->RestChain[0], parent->Cert);
  EXPECT_TRUE(ca->Cert.CheckSignatureFrom(parent->Cert).ok());
  // Comparing the text with an empty string, instead of calling ok(), makes a failed check print
  // its reason.
  EXPECT_EQ(certs::VerifyPeerCertChains({}, {ca->Chain()}).String(), "");
}

TEST(NewIdentity, LeafOfTheCAWithExtensionsAfterTheStandardOnes) {
  NewCAOptions opts;
  opts.Difficulty = 8;
  auto ca = NewCA(Context::Background(), opts);
  ASSERT_TRUE(ca.has_value());
  std::vector<crypto::Extension> exts = {{"1.2.3.4", true, {1}}, {"1.2.3.5", false, {2}}};
  auto id = ca->NewIdentity(exts);
  ASSERT_TRUE(id.has_value()) << id.error().String();
  // The identity takes its node ID from the CA's key, not from the leaf's own key, so every leaf
  // of one CA shares the ID.
  EXPECT_EQ(id->ID, ca->ID);
  EXPECT_EQ(id->CA, ca->Cert);
  EXPECT_TRUE(id->RestChain.empty());
  EXPECT_TRUE(certs::VerifyPeerCertChains({}, {id->Chain()}).ok());
  EXPECT_TRUE(id->Leaf.Key().Equal(*crypto::PublicKeyFromPrivate(id->Key)));
  const auto& leaf_exts = id->Leaf.Extensions();
  // Three standard extensions come first, at 0 to 2, and the two passed in follow at 3 and 4 in
  // their given order.
  ASSERT_EQ(leaf_exts.size(), 5u);
  EXPECT_EQ(leaf_exts[0].id, "2.5.29.15");
  // The extension was passed in as critical and comes out as not critical. The second one was not
  // critical to begin with, so it can be compared with the input directly.
  EXPECT_EQ(leaf_exts[3], (crypto::Extension{"1.2.3.4", false, {1}}));
  EXPECT_EQ(leaf_exts[4], exts[1]);
  for (const auto& e : leaf_exts) EXPECT_NE(e.id, "2.999.2.1");

  // The values differ, {1} and {2}, but the same id twice is enough to be refused.
  std::vector<crypto::Extension> twice = {{"1.2.3.4", false, {1}}, {"1.2.3.4", false, {2}}};
  auto dup = ca->NewIdentity(twice);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().String(), extensions::ErrUniqueExtensions.String());
}

// Gives each test its own temporary directory. tmp_ must stay declared before dir, which is
// initialised from its path. The ca subdirectory is not made here, so its existence shows whether
// Create wrote anything.
class SetupTest : public ::testing::Test {
 protected:
  moxel::testing::TempDir tmp_{"moxel-setup"};
  std::string dir = tmp_.path().string();
  CASetupConfig CA(unsigned version = 0) {
    CASetupConfig c;
    c.CertPath = dir + "/ca/ca.cert";
    c.KeyPath = dir + "/ca/ca.key";
    c.Difficulty = 8;
    c.Concurrency = 2;
    c.VersionNumber = version;
    return c;
  }
};

TEST_F(SetupTest, CreatesAndSavesCAAndIdentity) {
  CASetupConfig cfg = CA(256);                      // the low eight bits: version 0
  cfg.ParentCertPath = TestPKI::Path("root.cert");  // without the key: no parent
  EXPECT_EQ(*cfg.Status(), TLSFilesStatus::StatusNone);
  FullCertificateAuthority ca;
  ASSERT_TRUE(cfg.Create(Context::Background(), nullptr, ca).ok());
  EXPECT_TRUE(ca.RestChain.empty());
  EXPECT_EQ(*cfg.Status(), TLSFilesStatus::StatusCertAndKey);
  auto loaded = cfg.FullConfig().Load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().String();
  EXPECT_EQ(loaded->ID, ca.ID);
  EXPECT_EQ(loaded->Cert, ca.Cert);

  SetupConfig id_cfg{dir + "/id/identity.cert", dir + "/id/identity.key", false, ""};
  FullIdentity id;
  // The CA read back from disk signs the identity, not the one in memory, so this also proves that
  // the saved key is usable.
  ASSERT_TRUE(id_cfg.Create(*loaded, id).ok());
  EXPECT_EQ(*id_cfg.Status(), TLSFilesStatus::StatusCertAndKey);
  auto back = id_cfg.FullConfig().Load();
  ASSERT_TRUE(back.has_value()) << back.error().String();
  EXPECT_EQ(back->Leaf, id.Leaf);
  EXPECT_EQ(back->ID, ca.ID);
}

TEST_F(SetupTest, SignedByAParentWhenBothPathsAreSet) {
  CASetupConfig cfg = CA();
  cfg.ParentCertPath = TestPKI::Path("root.cert");
  cfg.ParentKeyPath = TestPKI::Path("root.key");
  FullCertificateAuthority ca;
  ASSERT_TRUE(cfg.Create(Context::Background(), nullptr, ca).ok());
  ASSERT_EQ(ca.RestChain.size(), 1u);
  auto loaded = cfg.FullConfig().Load();
  ASSERT_TRUE(loaded.has_value());
  // The parent's certificate must have been saved along with the CA's own, or the loaded chain
  // would be empty.
  EXPECT_EQ(loaded->RestChain.size(), 1u);
}

TEST_F(SetupTest, UnknownVersionWritesNothing) {
  CASetupConfig cfg = CA(1);
  FullCertificateAuthority ca;
  EXPECT_EQ(cfg.Create(Context::Background(), nullptr, ca).String(),
            "node ID version error: unknown version");
  EXPECT_EQ(*cfg.Status(), TLSFilesStatus::StatusNone);
  // The status looks at the two files only; this check adds that not even their directory was
  // created.
  EXPECT_FALSE(std::filesystem::exists(dir + "/ca"));
}

}  // namespace
}  // namespace moxel::identity
