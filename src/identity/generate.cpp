#include "identity/generate.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "certs/create.h"
#include "certs/template.h"
#include "crypto/p256/pow_search.h"
#include "crypto/p256/private_key.h"
#include "extensions/extension.h"
#include "identity/errors.h"
#include "identity/node_id.h"
#include "log/logger.h"
#include "nodeid/errors.h"

namespace moxel::identity {
namespace {

// Status lines triggered by the attempt count are written at most this often, so that a fast
// search does not flood the terminal; new-best and found lines are always written.
constexpr std::chrono::milliseconds kStatusInterval{50};

void Progress(Writer* out, const std::string& text) {
  if (out == nullptr) return;
  if (moxel::Error err = out->Write(text)) {
    log::L().Error("Failed to write progress", {log::F("error", err)});
  }
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

namespace {

// Progress for a file or a pipe: status lines, which arrive beginning with a carriage return to
// overwrite each other on a terminal, become whole lines, the latest one at most every interval;
// the found line, which arrives beginning with a newline, first brings out the status line it
// follows.
class ProgressLines final : public Writer {
 public:
  explicit ProgressLines(int fd) : out_(fd), last_(std::chrono::steady_clock::now()) {}
  using Writer::Write;
  moxel::Error Write(std::span<const uint8_t> data) override {
    std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    std::lock_guard lock(mu_);
    if (text.starts_with('\r')) {
      pending_.assign(text.substr(1));
      auto now = std::chrono::steady_clock::now();
      if (now - last_ < kProgressLineInterval) return moxel::Error();
      last_ = now;
      return Flush();
    }
    if (text.starts_with('\n')) {
      if (moxel::Error err = Flush()) return err;
      text.remove_prefix(1);
    }
    return out_.Write(text);
  }

 private:
  moxel::Error Flush() {
    if (pending_.empty()) return moxel::Error();
    pending_ += '\n';
    moxel::Error err = out_.Write(pending_);
    pending_.clear();
    return err;
  }

  FdWriter out_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_;
  std::string pending_;
};

}  // namespace

std::unique_ptr<Writer> SearchProgressOutput() {
  if (::isatty(1) == 1) return std::make_unique<FdWriter>(1);
  return std::make_unique<ProgressLines>(2);
}

Result<GeneratedKey> GenerateAttempt(const nodeid::IDVersion& version) {
  auto key = version.NewPrivateKey();
  if (!key) return Fail(nodeid::ErrNodeID.Wrap(key.error()));
  auto pub = crypto::PublicKeyFromPrivate(*key);
  if (!pub) return Fail(nodeid::ErrNodeID.Wrap(pub.error()));
  auto id = NodeIDFromKey(*pub, version);
  if (!id) return Fail(nodeid::ErrNodeID.Wrap(id.error()));
  return GeneratedKey{std::move(*key), *id};
}

namespace {

// A hit of the search as a key and its node ID. The key is imported into OpenSSL, which computes
// its public point afresh and refuses the hit unless that is the point that was hashed.
Result<GeneratedKey> KeyFromHit(const crypto::p256::Hit& hit) {
  auto key = crypto::p256::PrivateKeyFromHit(hit);
  if (!key) return Fail(nodeid::ErrNodeID.Wrap(key.error()));
  auto id = nodeid::NodeIDFromBytes(hit.id);
  if (!id) return Fail(nodeid::ErrNodeID.Wrap(id.error()));
  return GeneratedKey{std::move(*key), *id};
}

// One worker of the search on the calling thread. Every key of the version (all versions make
// P-256 keys) whose ID reaches min_difficulty goes to cb until it answers done (ok is returned)
// or fails (its error is returned as it is); the walker's own failures and the context's error
// are returned in the node ID class.
moxel::Error SearchWorker(const Context& ctx, uint16_t min_difficulty,
                          const nodeid::IDVersion& version, const GenerateCallback& cb,
                          const SearchProgress& progress) {
  crypto::p256::WalkerOptions options;
  options.version = version.Number;
  options.min_difficulty = min_difficulty;
  auto walker = crypto::p256::Walker::New(options);
  if (!walker) return nodeid::ErrNodeID.Wrap(walker.error());
  moxel::Error cb_err;
  moxel::Error err = (*walker)->Run(
      ctx,
      [&](crypto::p256::Hit& hit) -> Result<bool> {
        auto found = KeyFromHit(hit);
        if (!found) return Fail(found.error());
        auto done = cb(*found);
        if (!done) cb_err = done.error();
        return done;
      },
      progress);
  if (cb_err) return cb_err;
  return nodeid::ErrNodeID.Wrap(err);
}

moxel::Error SearchKeys(const Context& ctx, uint16_t min_difficulty, unsigned workers,
                        const nodeid::IDVersion& version, const GenerateCallback& cb,
                        const SearchProgress& progress) {
  if (workers > kMaxSearchWorkers) {
    return nodeid::ErrNodeID.New("too many search workers: %d (at most %d)", workers,
                                 kMaxSearchWorkers);
  }
  auto [search, cancel] = WithCancel(ctx);
  std::mutex mu;
  std::condition_variable posted;
  std::optional<moxel::Error> first;
  auto post = [&](moxel::Error err) {
    std::lock_guard lock(mu);
    if (!first) first = std::move(err);
    posted.notify_one();
  };

  std::vector<std::thread> threads;
  const unsigned count = std::max(workers, 1u);
  for (unsigned i = 0; i < count; i++) {
    // Too many workers for this machine (threads or memory) is an error, not a crash; the
    // workers already started are stopped below.
    try {
      threads.emplace_back([&, search = search] {
        try {
          post(SearchWorker(search, min_difficulty, version, cb, progress));
        } catch (const std::bad_alloc&) {
          post(nodeid::ErrNodeID.Msg("out of memory in a search worker"));
        }
      });
    } catch (const std::exception& e) {
      post(nodeid::ErrNodeID.New("unable to start search worker %d of %d: %s", i + 1, count,
                                 e.what()));
      break;
    }
  }
  {
    std::unique_lock lock(mu);
    posted.wait(lock, [&] { return first.has_value(); });
  }
  cancel();
  // The others stop within one batch of candidates. Waiting for them keeps the callback's state
  // alive for as long as any of them may call it.
  for (auto& t : threads) t.join();
  return *first;
}

}  // namespace

Result<GeneratedKey> GenerateKey(const Context& ctx, uint16_t min_difficulty,
                                 const nodeid::IDVersion& version) {
  std::optional<GeneratedKey> result;
  moxel::Error err = SearchWorker(ctx, min_difficulty, version,
                                  [&](const GeneratedKey& k) -> Result<bool> {
                                    result = k;
                                    return true;
                                  },
                                  {});
  if (err) return Fail(err);
  return std::move(*result);
}

moxel::Error GenerateKeys(const Context& ctx, uint16_t min_difficulty, unsigned workers,
                          const nodeid::IDVersion& version, const GenerateCallback& cb) {
  return SearchKeys(ctx, min_difficulty, workers, version, cb, {});
}

moxel::Error GenerateKeys(const Context& ctx, uint16_t min_difficulty, unsigned workers,
                          const nodeid::IDVersion& version, const GenerateCallback& cb,
                          const SearchProgress& progress) {
  return SearchKeys(ctx, min_difficulty, workers, version, cb, progress);
}

namespace {

// The status line of a CA key's search: the keys generated so far and the best difficulty
// among them, written to out when there is one. Safe to use from every worker at once.
class SearchStatus {
 public:
  SearchStatus(Writer* out, int target) : out_(out), target_(target) {}

  // A worker's report, once per batch of candidates (and just before a key that reaches the
  // target): n more keys, the best of them batch_best. Workers count their attempts and keep
  // their best locally, so they meet here once per batch only. A new best is always shown;
  // otherwise a line is due each hundred keys, at most once an interval.
  void Report(uint64_t n, int batch_best) {
    if (out_ == nullptr) return;
    uint64_t total = attempts_.fetch_add(n, std::memory_order_relaxed) + n;
    if (batch_best < target_) {
      uint32_t d = static_cast<uint32_t>(batch_best);
      uint32_t seen = best_.load(std::memory_order_relaxed);
      while (seen < d) {
        if (best_.compare_exchange_weak(seen, d, std::memory_order_relaxed)) {
          Show();
          return;
        }
      }
    }
    if (total / 100 != (total - n) / 100) {
      int64_t now = NowNanos();
      int64_t last = last_shown_.load(std::memory_order_relaxed);
      if (now - last >= std::chrono::nanoseconds(kStatusInterval).count() &&
          last_shown_.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
        Show();
      }
    }
  }

  // The last status line and the found line, once every worker has stopped and reported the
  // candidates it examined, those of the batches in flight when the key was found included, so
  // that the count is the true one.
  void Found(uint32_t difficulty) {
    if (out_ == nullptr) return;
    best_.store(difficulty, std::memory_order_relaxed);
    Show();
    Progress(out_, Format("\nFound a key with difficulty %d!\n", difficulty));
  }

 private:
  // Lines are formatted and written under one lock: a line formatted by one worker and written
  // after a later one of another would show the count (or the best difficulty) falling.
  void Show() {
    std::lock_guard lock(mu_);
    last_shown_.store(NowNanos(), std::memory_order_relaxed);
    Progress(out_, Format("\rGenerated %d keys; best difficulty so far: %d",
                          attempts_.load(std::memory_order_relaxed),
                          best_.load(std::memory_order_relaxed)));
  }

  Writer* const out_;
  const int target_;
  std::atomic<uint64_t> attempts_{0};
  std::atomic<uint32_t> best_{0};
  std::atomic<int64_t> last_shown_{0};
  std::mutex mu_;
};

// The CA's key: the first key of the version to reach opts.Difficulty, searched on
// opts.Concurrency workers.
Result<GeneratedKey> SearchCAKey(const Context& ctx, const NewCAOptions& opts,
                                 const nodeid::IDVersion& version, SearchStatus& status) {
  std::mutex mu;
  std::optional<GeneratedKey> selected;
  // Only keys reaching the target come here.
  auto keep_first = [&](const GeneratedKey& k) -> Result<bool> {
    auto difficulty = k.ID.Difficulty();
    if (!difficulty) return Fail(difficulty.error());
    std::lock_guard lock(mu);
    if (!selected) selected = k;
    return true;
  };
  auto report = [&](uint64_t n, int batch_best) { status.Report(n, batch_best); };
  if (moxel::Error err = SearchKeys(ctx, opts.Difficulty, std::max(opts.Concurrency, 1u), version,
                                    keep_first, report)) {
    return Fail(err);
  }
  return std::move(*selected);
}

// The CA certificate of key: signed by the parent when there is one, else by key itself.
Result<crypto::Certificate> CACertificate(const NewCAOptions& opts,
                                          const nodeid::IDVersion& version,
                                          const crypto::PrivateKey& key) {
  auto tmpl = certs::CATemplate();
  if (!tmpl) return Fail(tmpl.error());
  tmpl->ExtraExtensions.push_back(nodeid::NewVersionExt(version));
  auto pub = crypto::PublicKeyFromPrivate(key);
  if (!pub) return Fail(pub.error());
  if (opts.ParentKey) {
    if (!opts.ParentCert) return Fail(Error.Msg("a parent key needs its parent certificate"));
    return certs::CreateCertificate(*pub, *opts.ParentKey, *tmpl, *opts.ParentCert);
  }
  return certs::CreateSelfSignedCertificate(key, *tmpl);
}

}  // namespace

Result<FullCertificateAuthority> NewCA(const Context& ctx, const NewCAOptions& opts) {
  Progress(opts.Logger,
           Format("Generating key with a minimum a difficulty of %d...\n", opts.Difficulty));
  auto version = nodeid::GetIDVersion(opts.VersionNumber);
  if (!version) return Fail(version.error());
  SearchStatus status(opts.Logger, opts.Difficulty);
  auto selected = SearchCAKey(ctx, opts, *version, status);
  if (!selected) return Fail(selected.error());
  status.Found(static_cast<uint32_t>(*selected->ID.Difficulty()));
  auto cert = CACertificate(opts, *version, selected->Key);
  if (!cert) return Fail(cert.error());
  FullCertificateAuthority ca;
  if (opts.ParentCert) ca.RestChain = {*opts.ParentCert};
  ca.Cert = std::move(*cert);
  ca.ID = selected->ID;
  ca.Key = std::move(selected->Key);
  return ca;
}

Result<FullIdentity> FullCertificateAuthority::NewIdentity(
    std::span<const crypto::Extension> exts) const {
  auto tmpl = certs::LeafTemplate();
  if (!tmpl) return Fail(tmpl.error());
  auto version = nodeid::IDVersionFromCert(Cert);
  if (!version) return Fail(version.error());
  auto key = version->NewPrivateKey();
  if (!key) return Fail(key.error());
  if (moxel::Error err = extensions::AddExtraExtension(tmpl->ExtraExtensions, exts)) {
    return Fail(err);
  }
  auto pub = crypto::PublicKeyFromPrivate(*key);
  if (!pub) return Fail(pub.error());
  auto leaf = certs::CreateCertificate(*pub, Key, *tmpl, Cert);
  if (!leaf) return Fail(leaf.error());
  FullIdentity id;
  id.RestChain = RestChain;
  id.CA = Cert;
  id.Leaf = std::move(*leaf);
  id.ID = ID;
  id.Key = std::move(*key);
  return id;
}

}  // namespace moxel::identity
