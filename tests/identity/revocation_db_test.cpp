// The revocation database over the embedded store, and over Redis when built with
// MOXEL_REVDB_REDIS (a redis-server of the test's own).
#include "identity/revocation_db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "certs/create.h"
#include "certs/template.h"
#include "crypto/key.h"
#include "extensions/errors.h"
#include "extensions/extension.h"
#include "identity/node_id.h"
#include "storage/kvfile/client.h"
#include "support/temp_dir.h"
#ifdef MOXEL_REVDB_REDIS
#include "storage/redis/client.h"
#include "storage/redis/redis_server.h"
#endif

namespace moxel::identity {
namespace {

namespace fs = std::filesystem;
using extensions::Revocation;

// One suite name per backend, so that both test programs can be listed side by side.
#ifdef MOXEL_REVDB_REDIS
#define RevocationDBTest RevocationDBOnRedis
#else
#define RevocationDBTest RevocationDBOnKvfile
#endif

struct TestCA {
  crypto::PrivateKey key;
  crypto::Certificate cert;
};

TestCA MakeCA() {
  auto key = crypto::GeneratePrivateKey();
  EXPECT_TRUE(key.has_value());
  auto tmpl = certs::CATemplate();
  EXPECT_TRUE(tmpl.has_value());
  auto cert = certs::CreateSelfSignedCertificate(*key, *tmpl);
  EXPECT_TRUE(cert.has_value()) << cert.error().String();
  return {std::move(*key), std::move(*cert)};
}

// A revocation extension signed by signer with the given timestamp.
crypto::Extension RevocationExt(const TestCA& signer, int64_t timestamp,
                                uint8_t key_hash_byte = 7) {
  Revocation rev;
  rev.Timestamp = timestamp;
  rev.KeyHash.assign(32, key_hash_byte);
  EXPECT_FALSE(rev.Sign(signer.key));
  auto bytes = rev.Marshal();
  EXPECT_TRUE(bytes.has_value());
  return crypto::Extension{std::string(extensions::RevocationExtID), false, *bytes};
}

std::string KeyOf(const crypto::Certificate& ca) {
  auto id = NodeIDFromCert(ca);
  EXPECT_TRUE(id.has_value());
  return std::string(reinterpret_cast<const char*>(id->Array().data()), id->Array().size());
}

class RevocationDBTest : public ::testing::Test {
 protected:
#ifdef MOXEL_REVDB_REDIS
  static void SetUpTestSuite() { server_ = new moxel::testing::RedisServer(); }
  static void TearDownTestSuite() { delete server_; }
  std::string URL() const { return "redis://" + server_->address() + "?db=3"; }
  static moxel::testing::RedisServer* server_;
#else
  std::string URL() const { return "kvfile://" + dir_ + "/revocations.db"; }
#endif

  void SetUp() override {
    auto db = NewRevocationDB(URL());
    ASSERT_TRUE(db.has_value()) << db.error().String();
    db_ = std::move(*db);
#ifdef MOXEL_REVDB_REDIS
    ASSERT_FALSE(static_cast<storage::redis::Client&>(*db_->DB).FlushDB());
#endif
    leaf_ = MakeCA();
    ca_ = MakeCA();
  }
  void TearDown() override {
    if (db_) db_->Close();
  }
  std::vector<crypto::Certificate> Chain(const TestCA& ca) const { return {leaf_.cert, ca.cert}; }

  moxel::testing::TempDir tmp_{"moxel-revdb"};
  std::string dir_ = tmp_.path().string();
  std::unique_ptr<RevocationDB> db_;
  TestCA leaf_, ca_;
  Context ctx_ = Context::Background();
};
#ifdef MOXEL_REVDB_REDIS
moxel::testing::RedisServer* RevocationDBTest::server_ = nullptr;
#endif

#ifndef MOXEL_REVDB_REDIS
TEST(NewRevocationDB, RefusesBadURLs) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"revocations.db", "revocation database error: Could not parse DB URL revocations.db"},
      {"postgres://u@h/db", "revocation database error: database scheme not supported: postgres"},
      {"KVFILE://x.db", "revocation database error: database scheme not supported: KVFILE"},
      {"redis://127.0.0.1:1", "revocation database error: parsing db number \"\": invalid syntax"},
      {"kvfile:///nonexistent-dir/sub/revocations.db", "revocation database error: kvfile error: "},
      {"redis:127.0.0.1:1?db=0&password=s3cret",
       "revocation database error: Could not parse DB URL redis:127.0.0.1:1?db=0&password=xxxxx"},
      {"redis:127.0.0.1:1?db=0&password=s3cret://x",
       "revocation database error: database scheme not supported: "
       "redis:127.0.0.1:1?db=0&password=xxxxx"},
  };
  for (const auto& c : cases) {
    auto db = NewRevocationDB(c.url);
    ASSERT_FALSE(db.has_value()) << c.url;
    EXPECT_TRUE(db.error().String().starts_with(c.want)) << db.error().String();
    EXPECT_TRUE(Is(db.error(), extensions::ErrRevocationDB));
    EXPECT_EQ(db.error().String().find("s3cret"), std::string::npos) << db.error().String();
  }
}
#endif

TEST_F(RevocationDBTest, PutKeepsOnlyStrictlyNewerRevocations) {
  auto chain = Chain(ca_);
  auto none = db_->Get(ctx_, chain);
  ASSERT_TRUE(none.has_value()) << none.error().String();
  EXPECT_FALSE(none->has_value());

  auto first = RevocationExt(ca_, 1000, 1);
  ASSERT_FALSE(db_->Put(ctx_, chain, first));
  auto got = db_->Get(ctx_, chain);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->Timestamp, 1000);
  EXPECT_EQ((*got)->KeyHash, std::vector<uint8_t>(32, 1));

  for (int64_t ts : {1000, 999}) {
    Error err = db_->Put(ctx_, chain, RevocationExt(ca_, ts, 2));
    EXPECT_EQ(err.String(),
              "extension error: revocation timestamp is not newer than last known revocation");
    EXPECT_EQ((*db_->Get(ctx_, chain))->KeyHash, std::vector<uint8_t>(32, 1));
  }
  ASSERT_FALSE(db_->Put(ctx_, chain, RevocationExt(ca_, 1001, 3)));
  EXPECT_EQ((*db_->Get(ctx_, chain))->Timestamp, 1001);

  // The stored value is the extension's bytes exactly.
  auto stored = db_->DB->Get(ctx_, storage::Key(KeyOf(ca_.cert)));
  ASSERT_TRUE(stored.has_value());
  auto third = RevocationExt(ca_, 1002, 4);
  ASSERT_FALSE(db_->Put(ctx_, chain, third));
  stored = db_->DB->Get(ctx_, storage::Key(KeyOf(ca_.cert)));
  EXPECT_EQ(stored->bytes(), std::string(third.value.begin(), third.value.end()));
}

TEST_F(RevocationDBTest, PutRefusesBadInputAndStoresNothing) {
  TestCA other = MakeCA();
  auto chain = Chain(ca_);
  Error wrong_signer = db_->Put(ctx_, chain, RevocationExt(other, 5));
  EXPECT_TRUE(wrong_signer);
  EXPECT_FALSE(Is(wrong_signer, extensions::ErrRevocationDB)) << wrong_signer.String();

  crypto::Extension garbage{std::string(extensions::RevocationExtID), false, {1, 2, 3}};
  Error undecodable = db_->Put(ctx_, chain, garbage);
  EXPECT_TRUE(Is(undecodable, extensions::Error)) << undecodable.String();
  EXPECT_FALSE(Is(undecodable, extensions::ErrRevocationDB)) << undecodable.String();

  std::vector<crypto::Certificate> short_chain{ca_.cert};
  Error too_short = db_->Put(ctx_, short_chain, RevocationExt(ca_, 5));
  EXPECT_TRUE(too_short);
  EXPECT_FALSE(db_->Get(ctx_, short_chain).has_value());
  EXPECT_FALSE(db_->Get(ctx_, std::vector<crypto::Certificate>{}).has_value());

  auto all = db_->List(ctx_);
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());
}

TEST_F(RevocationDBTest, PutForFilesUnderTheRevokedCA) {
  TestCA peer = MakeCA();
  // Signed by the local CA, filed under the peer's node ID.
  ASSERT_FALSE(db_->PutFor(ctx_, ca_.cert, peer.cert, RevocationExt(ca_, 50)));
  auto for_peer = db_->Get(ctx_, Chain(peer));
  ASSERT_TRUE(for_peer.has_value() && for_peer->has_value());
  EXPECT_EQ((*for_peer)->Timestamp, 50);
  EXPECT_FALSE(db_->Get(ctx_, Chain(ca_))->has_value());
  // Same timestamp rule; a signature of another key is refused.
  EXPECT_TRUE(
      Is(db_->PutFor(ctx_, ca_.cert, peer.cert, RevocationExt(ca_, 50)), extensions::Error));
  EXPECT_TRUE(db_->PutFor(ctx_, ca_.cert, peer.cert, RevocationExt(peer, 60)));
  EXPECT_EQ((*db_->Get(ctx_, Chain(peer)))->Timestamp, 50);
}

TEST_F(RevocationDBTest, ConcurrentPutsForOneCAKeepTheNewest) {
  auto chain = Chain(ca_);
  constexpr int kThreads = 12;
  for (int round = 0; round < 3; ++round) {
    int64_t base = 1000 * (round + 1);
    std::vector<crypto::Extension> exts;
    for (int i = 0; i < kThreads; ++i) exts.push_back(RevocationExt(ca_, base + i, uint8_t(i)));
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // Newest first, so that older ones arrive while the newer ones are being written.
      threads.emplace_back([&, i] {
        Error err = db_->Put(ctx_, chain, exts[kThreads - 1 - i]);
        if (err &&
            err.String() !=
                "extension error: revocation timestamp is not newer than last known revocation") {
          ++unexpected;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ((*db_->Get(ctx_, chain))->Timestamp, base + kThreads - 1);
  }
}

TEST_F(RevocationDBTest, ListOrdersByNodeIDAndPagesPastTheLimit) {
  auto empty = db_->List(ctx_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // Entries written straight into the store, in batches, under made-up node IDs.
  constexpr int kEntries = 1500;
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  auto value = RevocationExt(ca_, 1);
  for (int t = 0; t < 50; ++t) {
    writers.emplace_back([&, t] {
      for (int i = t; i < kEntries; i += 50) {
        std::string id(32, '\0');
        id[0] = static_cast<char>(i >> 8);
        id[1] = static_cast<char>(i & 0xff);
        Revocation rev;
        rev.Timestamp = i;
        rev.KeyHash.assign(32, 9);
        rev.Signature = {1};
        auto bytes = rev.Marshal();
        if (db_->DB->Put(ctx_, storage::Key(id),
                         storage::Value(std::string(bytes->begin(), bytes->end())))) {
          ++failed;
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_EQ(failed.load(), 0);

  auto first = db_->List(ctx_);
  ASSERT_TRUE(first.has_value()) << first.error().String();
  ASSERT_EQ(first->size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ((*first)[i].Timestamp, i);

  std::vector<int64_t> seen;
  std::string from;
  for (int pages = 0; pages < 5; ++pages) {
    auto page = db_->ListPage(ctx_, from);
    ASSERT_TRUE(page.has_value());
    for (const auto& r : page->Revocations) seen.push_back(r.Timestamp);
    if (!page->More) break;
    from = page->Next;
  }
  ASSERT_EQ(seen.size(), size_t(kEntries));
  for (int i = 0; i < kEntries; ++i) EXPECT_EQ(seen[i], i);
}

TEST_F(RevocationDBTest, GarbledStoredValueFailsGetListAndPut) {
  auto chain = Chain(ca_);
  ASSERT_FALSE(db_->DB->Put(ctx_, storage::Key(KeyOf(ca_.cert)), storage::Value("garbled")));
  auto got = db_->Get(ctx_, chain);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().String().starts_with("revocation database error: extension error"))
      << got.error().String();
  auto list = db_->List(ctx_);
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(list.error().String().starts_with("revocation database error: extension error"))
      << list.error().String();
  Error put = db_->Put(ctx_, chain, RevocationExt(ca_, 5));
  EXPECT_TRUE(Is(put, extensions::ErrRevocationDB)) << put.String();
  EXPECT_EQ(db_->DB->Get(ctx_, storage::Key(KeyOf(ca_.cert)))->bytes(), "garbled");
}

#ifndef MOXEL_REVDB_REDIS
TEST_F(RevocationDBTest, ASecondDatabaseOnTheSameFileTimesOut) {
  auto second = NewRevocationDB(URL());
  ASSERT_FALSE(second.has_value());
  // The message names the busy file.
  EXPECT_EQ(second.error().String(), "revocation database error: " + dir_ +
                                         "/revocations.db is in use by another command: kvfile "
                                         "error: timeout");
  EXPECT_TRUE(Is(second.error(), extensions::ErrRevocationDB));
  EXPECT_TRUE(fs::exists(dir_ + "/revocations.db"));
}
#endif

}  // namespace
}  // namespace moxel::identity
