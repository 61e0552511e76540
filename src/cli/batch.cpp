#include "cli/batch.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/format.h"
#include "certs/chain.h"
#include "certs/create.h"
#include "certs/template.h"
#include "crypto/pem.h"
#include "cui/columns.h"
#include "identity/records.h"

namespace moxel::cli {

namespace {

// These modes are recorded for the members inside the archive; the archive file itself is created
// with 0600.
constexpr uint32_t certMode = 0644;
constexpr uint32_t keyMode = 0600;

// Reads errno, so it has to be called before anything else can change it.
Error SysError(std::string_view what, const std::string& path) {
  return Error::New("%s %s: %s", what, path, std::strerror(errno));
}

std::string Join(const std::string& dir, const std::string& name) {
  // A bare file name has an empty parent path, which stands for the current directory here.
  return (std::filesystem::path(dir.empty() ? "." : dir) / name).string();
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The number n of an archive name "gen-<difficulty>-<n>.tar".
std::optional<uint64_t> ArchiveNumber(std::string_view name) {
  if (!name.starts_with("gen-") || !name.ends_with(".tar")) return std::nullopt;
  // Prefix and suffix take 4 characters each, so gen-24-17.tar leaves 24-17.
  name = name.substr(4, name.size() - 8);
  size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view difficulty = name.substr(0, dash), number = name.substr(dash + 1);
  // Any 18-digit number fits in uint64_t, so stoull cannot throw and adding one in Scan cannot
  // wrap.
  if (!AllDigits(difficulty) || !AllDigits(number) || number.size() > 18) return std::nullopt;
  return std::stoull(std::string(number));
}

}  // namespace

Duration progressInterval() {
  constexpr Duration kEvery = std::chrono::seconds(5);
  const char* knob = std::getenv("MOXEL_TEST_PROGRESS_INTERVAL");
  if (knob == nullptr) return kEvery;
  auto every = ParseDuration(knob);
  return every && every->count() > 0 ? *every : kEvery;
}

std::string statsTable(const Histogram& histogram) {
  cui::Columns cols;
  cols.Write("Difficulty\tCount\n");
  uint64_t total = 0;
  for (int d = 255; d >= 0; --d) {
    // Counts may rise while the table is built, so the rows need not show one instant; the total
    // is summed from the values read here and agrees with them.
    uint32_t n = histogram[static_cast<size_t>(d)].load(std::memory_order_relaxed);
    if (n == 0) continue;
    total += n;
    cols.Write(Format("%d\t%d\n", d, n));
  }
  cols.Write(Format("Total\t%d\n", total));
  return cols.Flush();
}

std::string statsText(const Histogram& histogram) {
  return "Batch Identity Creation\n\n\n" + statsTable(histogram);
}

Error renderStats(cui::Screen& screen, const Histogram& histogram, std::string_view note) {
  std::string text = statsText(histogram);
  if (!note.empty()) text += "\n" + std::string(note);
  screen.Lock();
  screen.Write(text);
  Error err = screen.Flush();
  screen.Unlock();
  return err;
}

Error writeToTar(TarWriter& tar, std::string_view name, uint32_t mode,
                 std::span<const uint8_t> data) {
  if (Error err = tar.WriteHeader(name, mode, data.size())) return err;
  return tar.Write(data);
}

Result<crypto::SecretBytes> identityTar(const crypto::PrivateKey& key, const nodeid::NodeID& id) {
  auto tmpl = certs::CATemplate();
  if (!tmpl) return Fail(tmpl.error());
  auto cert = certs::CreateSelfSignedCertificate(key, *tmpl);
  if (!cert) return Fail(cert.error());
  identity::FullCertificateAuthority ca{{}, *cert, id, key};
  auto ident = ca.NewIdentity();
  if (!ident) return Fail(ident.error());

  auto ca_cert = certs::ChainBytes(ca.Chain());
  auto ca_key = crypto::PrivateKeyToPEM(key);
  auto id_cert = certs::ChainBytes(ident->Chain());
  auto id_key = crypto::PrivateKeyToPEM(ident->Key);
  // All four encodings have been attempted by now, so the combined error covers each one that
  // failed.
  if (!ca_cert || !ca_key || !id_cert || !id_key) {
    return Fail(Combine({ca_cert ? Error{} : ca_cert.error(), ca_key ? Error{} : ca_key.error(),
                         id_cert ? Error{} : id_cert.error(), id_key ? Error{} : id_key.error()}));
  }

  TarWriter tar;
  // A braced list is evaluated left to right, which fixes the order of the members; the later ones
  // are still attempted after one fails.
  Error err = Combine({writeToTar(tar, "ca.cert", certMode, *ca_cert),
                       writeToTar(tar, "ca.key", keyMode, *ca_key),
                       writeToTar(tar, "identity.cert", certMode, *id_cert),
                       writeToTar(tar, "identity.key", keyMode, *id_key)});
  if (err) return Fail(err);
  if (Error close = tar.Close()) return Fail(Error::New("closing archive: %v", close));
  return tar.Bytes();
}

Error saveIdentityTar(const std::string& path, const crypto::PrivateKey& key,
                      const nodeid::NodeID& id) {
  auto tar = identityTar(key, id);
  if (!tar) return tar.error();
  // The suffix is appended to the string, so a path ending in node.v1 becomes node.v1.tar and
  // keeps its own dot.
  std::filesystem::path p(path + ".tar");
  auto placed = writeNewFile(p.parent_path().string(), p.filename().string(), *tar);
  if (!placed) return placed.error();
  if (!*placed) return Error::New("create %s: %s", p.string(), std::strerror(EEXIST));
  return {};
}

Result<bool> writeNewFile(const std::string& dir, const std::string& name,
                          std::span<const uint8_t> data, Staging staging) {
  std::string path = Join(dir, name);
  // The archive holds private keys: 0600 whatever the umask says.
  auto staged = fpath::NewFile::Write(dir, data, 0600, path, staging, "gen");
  if (!staged) return Fail(staged.error());
  return staged->Place(path);
}

Error ArchiveDir::Scan() {
  DIR* d = ::opendir(dir_.empty() ? "." : dir_.c_str());
  if (d == nullptr) return SysError("read directory", dir_);
  uint64_t highest = 0;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // cleared first.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    if (auto n = ArchiveNumber(e->d_name)) highest = std::max(highest, *n);
  }
  // The error is built before closedir, which may change errno.
  Error err = errno != 0 ? SysError("read directory", dir_) : Error{};
  ::closedir(d);
  if (err) return err;
  uint64_t next = next_.load();
  // A failed exchange reloads next, so the loop also ends when another thread has moved the
  // counter far enough, and the counter is never lowered. With highest at 41, a counter of 7
  // becomes 42 and one of 50 stays.
  while (next <= highest && !next_.compare_exchange_weak(next, highest + 1)) {
  }
  return {};
}

Result<std::string> ArchiveDir::Place(unsigned difficulty, std::span<const uint8_t> data) {
  // The atomic increment gives each thread its own number; a failed write leaves a gap.
  uint64_t n = next_.fetch_add(1);
  std::string path = Join(dir_, Format("gen-%02d-%d.tar", difficulty, n));
  // The bytes are written once; the retries below only offer the same staged file another name.
  auto staged = fpath::NewFile::Write(dir_, data, 0600, path, Staging::kAny, "gen");
  if (!staged) return Fail(staged.error());
  // Each taken name sends the numbering past what the directory holds now; only runs that keep
  // taking the same numbers at the same moment could keep this loop going.
  for (int tries = 0; tries < 1000; ++tries) {
    auto placed = staged->Place(path);
    if (!placed) return Fail(placed.error());
    if (*placed) return path;
    // If 12 is taken and 30 is the highest present, the counter jumps to 31 instead of trying 13,
    // 14 and so on.
    if (Error err = Scan()) return Fail(err);
    n = next_.fetch_add(1);
    path = Join(dir_, Format("gen-%02d-%d.tar", difficulty, n));
  }
  return Fail(Error::New("no free archive name in %s", dir_));
}

}  // namespace moxel::cli
