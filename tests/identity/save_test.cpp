#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "identity/config.h"
#include "identity/files.h"
#include "identity/records.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace moxel::identity {
namespace {

using moxel::testing::ReadFile;
using moxel::testing::TestPKI;
using moxel::testing::WriteFile;
namespace fs = std::filesystem;

mode_t Mode(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class SaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    WriteFile(dir_ + "/in.cert", TestPKI::Read("leaf.cert") + TestPKI::Read("ca.cert"));
    auto id = Config{dir_ + "/in.cert", TestPKI::Path("leaf.key")}.Load();
    ASSERT_TRUE(id.has_value()) << id.error().String();
    id_ = *id;
    auto ca = FullCAConfig{TestPKI::Path("ca.cert"), TestPKI::Path("ca.key")}.Load();
    ASSERT_TRUE(ca.has_value()) << ca.error().String();
    ca_ = *ca;
  }
  void TearDown() override {
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(dir_, ec)) {
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    ::umask(old_umask_);
  }

  moxel::testing::TempDir tmp_{"identity-save"};
  std::string dir_ = tmp_.path().string();
  FullIdentity id_;
  FullCertificateAuthority ca_;
  mode_t old_umask_ = 0;
};

TEST_F(SaveTest, FullIdentityIntoNewDirectory) {
  std::string d = dir_ + "/new/service";
  Config cfg{d + "/identity.cert", d + "/identity.key"};
  ASSERT_FALSE(cfg.Save(id_));
  EXPECT_EQ(Mode(d), 0700u);  // it holds the key, although the certificate is written first
  EXPECT_EQ(Mode(dir_ + "/new"), 0744u);
  EXPECT_EQ(Mode(cfg.CertPath), 0644u);
  EXPECT_EQ(Mode(cfg.KeyPath), 0600u);
  std::string chain = ReadFile(cfg.CertPath);
  EXPECT_EQ(Count(chain, "-----BEGIN CERTIFICATE-----\n"), 2u);
  std::string key = ReadFile(cfg.KeyPath);
  EXPECT_EQ(key.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(Count(key, "-----BEGIN"), 1u);
  EXPECT_FALSE(fs::exists(d + "/.perm"));

  auto back = cfg.Load();
  ASSERT_TRUE(back.has_value()) << back.error().String();
  EXPECT_EQ(back->RawChain(), id_.RawChain());
  EXPECT_EQ(back->ID, id_.ID);
}

TEST_F(SaveTest, KeyOnlyDirectoryGetsKeyModes) {
  std::string d = dir_ + "/keys";
  ASSERT_FALSE((Config{"", d + "/identity.key"}.Save(id_)));
  EXPECT_EQ(Mode(d), 0700u);
  EXPECT_EQ(Mode(d + "/identity.key"), 0600u);
}

TEST_F(SaveTest, EmptyPathsSkipTheirFiles) {
  Config cert_only{dir_ + "/a.cert", ""};
  ASSERT_FALSE(cert_only.Save(id_));
  EXPECT_TRUE(fs::exists(dir_ + "/a.cert"));
  ASSERT_FALSE(Config{}.Save(id_));
  ASSERT_FALSE(FullCAConfig{}.Save(ca_));
  ASSERT_FALSE(Config{}.SaveBackup(id_));
  ASSERT_FALSE(PeerConfig{}.SaveBackup(id_.PeerIdentity()));
  size_t n = 0;
  for (auto& e : fs::directory_iterator(dir_)) n += e.path().filename() != "in.cert";
  EXPECT_EQ(n, 1u);
}

// A certificate keeps the mode of the file it replaces; a key is private whatever that was.
TEST_F(SaveTest, ExistingFilesKeepTheirPermissions) {
  std::string key = dir_ + "/k.key", cert = dir_ + "/k.cert";
  WriteFile(key, std::string(5000, 'x'));
  WriteFile(cert, "x");
  ASSERT_EQ(::chmod(key.c_str(), 0640), 0);
  ASSERT_EQ(::chmod(cert.c_str(), 0664), 0);
  ASSERT_FALSE((Config{cert, key}.Save(id_)));
  EXPECT_EQ(Mode(key), 0600u);
  EXPECT_EQ(Mode(cert), 0664u);
  EXPECT_LT(ReadFile(key).size(), 5000u);  // truncated, not overlaid
  EXPECT_EQ(ReadFile(key).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
}

TEST_F(SaveTest, BackupsBesideTheOriginals) {
  FullCAConfig cfg{dir_ + "/ca.cert", dir_ + "/ca.key"};
  ASSERT_FALSE(cfg.Save(ca_));
  std::string cert_before = ReadFile(cfg.CertPath), key_before = ReadFile(cfg.KeyPath);
  int64_t t0 = Now();
  ASSERT_FALSE(cfg.SaveBackup(ca_));
  int64_t t1 = Now();

  std::regex backup(R"(ca\.(\d+)\.(cert|key))");
  int found = 0;
  for (auto& e : fs::directory_iterator(dir_)) {
    std::smatch m;
    std::string name = e.path().filename();
    if (!std::regex_match(name, m, backup)) continue;
    int64_t t = std::stoll(m[1]);
    EXPECT_GE(t, t0);
    EXPECT_LE(t, t1);
    EXPECT_EQ(ReadFile(e.path()), m[2] == "cert" ? cert_before : key_before);
    EXPECT_EQ(Mode(e.path()), m[2] == "cert" ? 0644u : 0600u);
    ++found;
  }
  EXPECT_EQ(found, 2);
  EXPECT_EQ(ReadFile(cfg.CertPath), cert_before);
  EXPECT_EQ(ReadFile(cfg.KeyPath), key_before);
}

TEST(BackupPathTest, Names) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"identity.cert", "identity.1564085696.cert"}, {"ca", "ca.1564085696"},
      {"/x/ca.d/ca", "/x/ca.d/ca.1564085696"},       {"/x/a.b.cert", "/x/a.b.1564085696.cert"},
      {"dir/.hidden", "dir/.1564085696.hidden"},
  };
  for (const Case& c : cases) EXPECT_EQ(backupPath(c.path, 1564085696), c.want) << c.path;
  EXPECT_EQ(backupPath("d/ca.cert", 1564085696, 0), "d/ca.1564085696.cert");
  EXPECT_EQ(backupPath("d/ca.cert", 1564085696, 2), "d/ca.1564085696.2.cert");
}

// Backups made within one second each get a name of their own: none replaces another.
TEST_F(SaveTest, BackupsNeverReplaceBackups) {
  FullCAConfig cfg{dir_ + "/ca.cert", dir_ + "/ca.key"};
  ASSERT_FALSE(cfg.Save(ca_));
  for (int i = 0; i < 3; i++) ASSERT_FALSE(cfg.SaveBackup(ca_));
  std::regex backup(R"(ca\.\d+(\.\d+)?\.(cert|key))");
  int found = 0;
  for (auto& e : fs::directory_iterator(dir_)) {
    std::string name = e.path().filename();
    found += std::regex_match(name, backup);
  }
  EXPECT_EQ(found, 6);
}

TEST_F(SaveTest, ReadOnlyDirectory) {
  std::string ro = dir_ + "/ro";
  ASSERT_EQ(::mkdir(ro.c_str(), 0555), 0);
  moxel::Error err = Config{ro + "/identity.cert", ro + "/identity.key"}.Save(id_);
  std::string cert_msg = "unable to write certificate to \"" + ro + "/identity.cert\": " + ro +
                         " is not a writeable directory: Write permission bit is not set on "
                         "this file for user\n";
  std::string key_msg = "unable to write key to \"" + ro + "/identity.key\": " + ro +
                        " is not a writeable directory: Write permission bit is not set on "
                        "this file for user\n";
  EXPECT_EQ(err.String(), cert_msg + "; " + key_msg);

  err = PeerCAConfig{ro + "/ca.cert"}.Save(ca_.PeerCA());
  EXPECT_EQ(err.String().back(), '\n');
  EXPECT_TRUE(fs::is_empty(ro));
}

TEST_F(SaveTest, ParentIsARegularFile) {
  std::string file = dir_ + "/plain";
  WriteFile(file, "x");
  // The CA save stops at the chain: its key file, in a good directory, is not written.
  FullCAConfig cfg{file + "/ca.cert", dir_ + "/ca.key"};
  moxel::Error err = cfg.Save(ca_);
  EXPECT_EQ(err.String(), "unable to write certificate to \"" + file + "/ca.cert\": mkdir " + file +
                              ": Not a directory");
  EXPECT_FALSE(fs::exists(dir_ + "/ca.key"));

  // The identity save attempts both files, but puts neither in place when one fails: a key
  // without its certificate would sit beside whatever certificate was there.
  Config id_cfg{file + "/identity.cert", dir_ + "/identity.key"};
  err = id_cfg.Save(id_);
  EXPECT_EQ(err.String(), "unable to write certificate to \"" + file + "/identity.cert\": mkdir " +
                              file + ": Not a directory");
  EXPECT_FALSE(fs::exists(dir_ + "/identity.key"));
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
}

TEST_F(SaveTest, FileStatus) {
  std::string c = dir_ + "/s.cert", k = dir_ + "/s.key";
  struct Case {
    bool cert, key;
    TLSFilesStatus want;
    const char* text;
  } cases[] = {
      {false, false, TLSFilesStatus::StatusNone, ""},
      {true, false, TLSFilesStatus::StatusCertOnly, "certificate"},
      {false, true, TLSFilesStatus::StatusKeyOnly, "key"},
      {true, true, TLSFilesStatus::StatusCertAndKey, "certificate and key"},
  };
  for (const Case& cs : cases) {
    fs::remove(c);
    fs::remove(k);
    if (cs.cert) WriteFile(c, "c");
    if (cs.key) WriteFile(k, "k");
    auto st = statTLSFiles(c, k);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, cs.want);
    EXPECT_EQ(String(*st), cs.text);
  }
  // A check that fails for another reason than absence is an error.
  std::string file = dir_ + "/plain";
  WriteFile(file, "x");
  auto st = statTLSFiles(file + "/x.cert", k);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().String(), "stat " + file + "/x.cert: Not a directory");
}

}  // namespace
}  // namespace moxel::identity
