// kvfile: looks into (and, with put, writes) the store files of the embedded engine.
//
// Every command but put opens the file read-only under a shared lock; put takes the exclusive
// lock. A file in use by another process makes the command wait one second and fail. Output
// that cannot be written (a full disk, a reader that went away) and SIGINT or SIGTERM end a
// command at once with status 1, after the file was closed and its lock released.
//
// Test knob: MOXEL_KVFILE_LOCK_WAIT_MS, when set to a number of milliseconds, replaces the
// one-second wait for a file in use, so that tests of a held file need not sit out the second.
#include <signal.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "flags/docs.h"
#include "storage/engine/check.h"
#include "storage/engine/db.h"
#include "storage/engine/errors.h"
#include "storage/engine/inspect.h"
#include "storage/engine/tx.h"

namespace moxel::storage::engine {
namespace {

constexpr auto kLockTimeout = std::chrono::seconds(1);

// The wait for a file in use: kLockTimeout unless the test knob sets another.
std::chrono::milliseconds LockTimeout() {
  const char* knob = std::getenv("MOXEL_KVFILE_LOCK_WAIT_MS");
  if (knob == nullptr || *knob == '\0') return kLockTimeout;
  char* end = nullptr;
  const long long ms = std::strtoll(knob, &end, 10);
  if (*end != '\0' || ms < 0) return kLockTimeout;
  return std::chrono::milliseconds(ms);
}

struct Args {
  std::vector<std::string> positional;  // after the command name
  bool hex = false;
};

// Exit statuses: 0 done, 1 failed (or check found problems), 2 wrong usage.
constexpr int kFailed = 1;
constexpr int kUsage = 2;

volatile std::sig_atomic_t g_signal = 0;

// The first signal asks the command to stop; a second one, should it not, ends the process.
void OnSignal(int signo) {
  g_signal = signo;
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigaction(signo, &sa, nullptr);
}

// Set, without restarting interrupted calls, so that a write blocked on a full pipe returns.
void WatchSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// The reason to stop walking: a signal that arrived.
Error Stopped() {
  switch (g_signal) {
    case 0:
      return {};
    case SIGINT:
      return Error::Msg("interrupted");
    default:
      return Error::Msg("terminated");
  }
}

// Writes s to standard output; fails once a write failed or a signal arrived.
Error Out(std::string_view s) {
  if (Error err = Stopped()) return err;
  if (std::fwrite(s.data(), 1, s.size(), stdout) != s.size() || std::ferror(stdout)) {
    int err = errno;
    if (Error stop = Stopped()) return stop;
    return Error::New("write: %s", std::strerror(err));
  }
  return {};
}

// Writes what is still buffered; fails as Out does. A command that finished its work before a
// signal came, with all its output written, has succeeded.
Error Flush() {
  if (__fpending(stdout) == 0 && !std::ferror(stdout)) return {};
  if (Error err = Stopped()) return err;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    int err = errno;
    if (Error stop = Stopped()) return stop;
    return Error::New("write: %s", std::strerror(err));
  }
  return {};
}

int Report(const Error& err) {
  std::fprintf(stderr, "kvfile: %s\n", err.String().c_str());
  return kFailed;
}

std::string Show(std::string_view bytes, const Args& a) {
  if (!a.hex) return std::string(bytes);
  return Format(
      "%x", std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::string> Parse(std::string_view text, const Args& a, std::string_view what) {
  if (!a.hex) return std::string(text);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return moxel::Fail(Error::New("%s %q is not hex", what, text));
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return moxel::Fail(Error::New("%s %q is not hex", what, text));
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

Result<std::unique_ptr<DB>> OpenFile(const std::string& path, bool writable) {
  if (!writable && ::access(path.c_str(), F_OK) != 0) {
    return moxel::Fail(Error::New("open %s: no such file", path));
  }
  Options o;
  o.read_only = !writable;
  o.timeout = LockTimeout();
  return DB::Open(path, o);
}

// Runs fn in a read transaction of the file at path.
int WithView(const std::string& path, const std::function<Error(Tx&)>& fn) {
  auto db = OpenFile(path, false);
  if (!db) return Report(db.error());
  Error err = (*db)->View(fn);
  Error close = (*db)->Close();
  if (err || close) return Report(Combine({err, close}));
  return 0;
}

int CmdCheck(const Args& a) {
  std::vector<std::string> problems;
  auto db = OpenFile(a.positional[0], false);
  if (!db) return Report(db.error());
  Error err = (*db)->View([&](Tx& tx) {
    problems = Check(tx);
    return Error();
  });
  Error close = (*db)->Close();
  if (err || close) return Report(Combine({err, close}));
  for (const std::string& p : problems) {
    if (Error e = Out(p + "\n")) return Report(e);
  }
  if (!problems.empty()) {
    if (Error e = Out(Format("%d problems found\n", problems.size()))) return Report(e);
    return kFailed;
  }
  if (Error e = Out("ok\n")) return Report(e);
  return 0;
}

struct TreeStats {
  TreePages pages;
  uint64_t keys = 0, buckets = 0, inline_buckets = 0;
};

Error Walk(TreeInspector& trees, Bucket& b, uint64_t depth, TreeStats& st) {
  if (depth > uint64_t(kMaxNesting)) {
    return ErrNestingTooDeep.New("more than %d levels below the root bucket", kMaxNesting);
  }
  std::vector<std::string> nested;
  auto c = b.Cursor();
  Result<Item> it = c.First();
  for (; it && !it->end(); it = c.Next()) {
    if (Error err = Stopped()) return err;
    if (!it->value) {
      nested.emplace_back(it->key);
    } else {
      st.keys++;
    }
  }
  if (!it) return it.error();
  if (b.RootPage() == 0) st.inline_buckets++;
  // Pages of this bucket's tree; a page that any bucket reached before is refused.
  if (Error err = trees.AddTree(b, st.pages, Stopped)) return err;
  for (const std::string& name : nested) {
    auto child = b.NestedBucket(name);
    if (!child) return child.error();
    st.buckets++;
    if (Error err = Walk(trees, **child, depth + 1, st)) return err;
  }
  return {};
}

int CmdStats(const Args& a) {
  return WithView(a.positional[0], [&](Tx& tx) -> Error {
    TreeStats st;
    TreeInspector trees(tx);
    if (Error err = Walk(trees, tx.Root(), 0, st)) return err;
    FileInfo f = Inspect(tx);
    if (!f.free_pages) return f.free_pages.error();
    return Out(
        Format("page size:        %d\n", f.page_size) + Format("transaction:      %d\n", f.txid) +
        Format("high-water mark:  %d pages (%d bytes)\n", f.high_water,
               f.high_water * f.page_size) +
        Format("free pages:       %d (list in page %d)\n", f.free_pages->size(), f.freelist_page) +
        Format("branch pages:     %d\n", st.pages.branch) +
        Format("leaf pages:       %d\n", st.pages.leaf) +
        Format("overflow pages:   %d\n", st.pages.overflow) +
        Format("buckets:          %d (%d inline)\n", st.buckets, st.inline_buckets) +
        Format("keys:             %d\n", st.keys) +
        Format("deepest tree:     %d levels\n", st.pages.depth));
  });
}

int CmdBuckets(const Args& a) {
  return WithView(a.positional[0], [&](Tx& tx) -> Error {
    auto c = tx.Root().Cursor();
    Result<Item> it = c.First();
    for (; it && !it->end(); it = c.Next()) {
      if (!it->value) {
        if (Error err = Out(Show(it->key, a) + "\n")) return err;
      }
    }
    return it ? Error() : it.error();
  });
}

Result<Bucket*> FindBucket(Tx& tx, const Args& a) {
  auto name = Parse(a.positional[1], a, "bucket");
  if (!name) return moxel::Fail(name.error());
  return tx.Bucket(*name);
}

int CmdKeys(const Args& a) {
  return WithView(a.positional[0], [&](Tx& tx) -> Error {
    auto b = FindBucket(tx, a);
    if (!b) return b.error();
    auto c = (*b)->Cursor();
    Result<Item> it = c.First();
    for (; it && !it->end(); it = c.Next()) {
      if (Error err = Out(Show(it->key, a) + "\n")) return err;
    }
    return it ? Error() : it.error();
  });
}

int CmdGet(const Args& a) {
  return WithView(a.positional[0], [&](Tx& tx) -> Error {
    auto b = FindBucket(tx, a);
    if (!b) return b.error();
    auto key = Parse(a.positional[2], a, "key");
    if (!key) return key.error();
    auto v = (*b)->Get(*key);
    if (!v) return v.error();
    if (!*v) return Error::New("key %q not found", a.positional[2]);
    return Out(Show(**v, a) + "\n");
  });
}

int CmdPut(const Args& a) {
  auto key = Parse(a.positional[2], a, "key");
  if (!key) return Report(key.error());
  auto value = Parse(a.positional[3], a, "value");
  if (!value) return Report(value.error());
  auto db = OpenFile(a.positional[0], true);
  if (!db) return Report(db.error());
  auto name = Parse(a.positional[1], a, "bucket");
  if (!name) return Report(name.error());
  // The bucket is made when missing, so that a new file can be filled with the tool alone.
  Error err = (*db)->Update([&](Tx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists(*name);
    if (!b) return b.error();
    return (*b)->Put(*key, *value);
  });
  Error close = (*db)->Close();
  if (err || close) return Report(Combine({err, close}));
  return 0;
}

const char* KindName(PageKind kind) {
  switch (kind) {
    case PageKind::kBranch:
      return "branch";
    case PageKind::kLeaf:
      return "leaf";
    case PageKind::kFreelist:
      return "freelist";
    case PageKind::kMeta:
      return "meta";
    case PageKind::kUnknown:
      break;
  }
  return "unknown";
}

int CmdPages(const Args& a) {
  return WithView(a.positional[0], [&](Tx& tx) -> Error {
    std::map<uint64_t, bool> free_ids;
    FileInfo f = Inspect(tx);
    const uint64_t high_water = f.high_water;
    if (f.free_pages) {
      for (uint64_t id : *f.free_pages) free_ids[id] = true;
    }
    if (Error err = Out(Format("%-10s %-9s %6s %8s\n", "ID", "TYPE", "COUNT", "OVERFLOW") +
                        Format("%-10d %-9s %6d %8d\n", 0, "meta", 0, 0) +
                        Format("%-10d %-9s %6d %8d\n", 1, "meta", 0, 0))) {
      return err;
    }
    for (uint64_t id = 2; id < high_water;) {
      if (free_ids.contains(id)) {
        if (Error err = Out(Format("%-10d %-9s\n", id, "free"))) return err;
        id++;
        continue;
      }
      auto p = PageAt(tx, id);
      if (!p) {
        if (Error err = Out(Format("%-10d %-9s (%s)\n", id, "damaged", p.error()))) return err;
        id++;
        continue;
      }
      if (Error err =
              Out(Format("%-10d %-9s %6d %8d\n", id, KindName(p->kind), p->count, p->overflow))) {
        return err;
      }
      id += uint64_t(p->overflow) + 1;
    }
    return {};
  });
}

struct Command {
  const char* name;
  const char* args;
  const char* help;
  size_t nargs;
  int (*run)(const Args&);
};

constexpr Command kCommands[] = {
    {"check", "FILE", "walk every page and report inconsistencies (exit 1 if any)", 1, CmdCheck},
    {"stats", "FILE", "print page and key counts", 1, CmdStats},
    {"buckets", "FILE", "list the top-level buckets", 1, CmdBuckets},
    {"keys", "FILE BUCKET", "list the keys of a bucket", 2, CmdKeys},
    {"get", "FILE BUCKET KEY", "print the value of a key", 3, CmdGet},
    {"put", "FILE BUCKET KEY VALUE", "store a value under a key (the bucket is made if missing)", 4,
     CmdPut},
    {"pages", "FILE", "list every page with its type", 1, CmdPages},
};

void Usage(FILE* to) {
  std::fprintf(to, "usage: kvfile [--hex] COMMAND ARGS...\n\ncommands:\n");
  for (const Command& c : kCommands) {
    std::fprintf(to, "  %-8s %-22s %s\n", c.name, c.args, c.help);
  }
  std::fprintf(to,
               "\n--hex gives and prints keys, values and bucket names as hex.\n"
               "Only put writes; every command waits at most 1s for a file in use.\n");
}

// The commands as a command tree, for the documentation tool (flags/docs.h).
int Describe(int argc, char** argv) {
  flags::Command root("kvfile", "look into and edit the store files of the embedded engine");
  bool hex = false;
  root.PersistentFlags().Var(&hex, "hex", false,
                             "give and print keys, values and bucket names as hex");
  std::vector<std::unique_ptr<flags::Command>> commands;
  for (const Command& c : kCommands) {
    commands.push_back(std::make_unique<flags::Command>(
        std::string(c.name) + " " + c.args, c.help, flags::ExactArgs(c.nargs),
        [](flags::Command&, const flags::Args&) { return Error(); }));
    root.AddCommand(*commands.back());
  }
  return flags::DescribeIfAsked(root, argc, argv).value_or(kUsage);
}

int Main(int argc, char** argv) {
  if (argc == 2 && argv[1] == flags::kDescribeArg) return Describe(argc, argv);
  // A reader that goes away (kvfile keys ... | head) must not kill us before the lock file is
  // cleaned up; writes to it fail, and that ends the command.
  ::signal(SIGPIPE, SIG_IGN);
  WatchSignals();
  Args a;
  std::string cmd;
  bool flags_done = false;
  for (int i = 1; i < argc; i++) {
    std::string_view arg = argv[i];
    if (!flags_done && arg == "--") {
      flags_done = true;
    } else if (!flags_done && arg == "--hex") {
      a.hex = true;
    } else if (!flags_done && (arg == "-h" || arg == "--help")) {
      Usage(stdout);
      return 0;
    } else if (!flags_done && arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "kvfile: unknown flag %s\n", argv[i]);
      Usage(stderr);
      return kUsage;
    } else if (cmd.empty()) {
      cmd = arg;
    } else {
      a.positional.emplace_back(arg);
    }
  }
  for (const Command& c : kCommands) {
    if (cmd != c.name) continue;
    if (a.positional.size() != c.nargs) {
      std::fprintf(stderr, "usage: kvfile [--hex] %s %s\n", c.name, c.args);
      return kUsage;
    }
    int status = c.run(a);
    if (Error err = Flush()) {
      // Output that could not be written is dropped, so that exiting does not wait on the same
      // full pipe again. A command that failed has said why already.
      __fpurge(stdout);
      if (status == 0) status = Report(err);
    }
    return status;
  }
  if (!cmd.empty()) std::fprintf(stderr, "kvfile: unknown command %s\n", cmd.c_str());
  Usage(stderr);
  return kUsage;
}

}  // namespace
}  // namespace moxel::storage::engine

int main(int argc, char** argv) { return moxel::storage::engine::Main(argc, argv); }
