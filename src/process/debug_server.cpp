#include "process/debug_server.h"

#include <gperftools/profiler.h>
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <vector>

#include "base/address.h"
#include "base/format.h"
#include "metrics/exposition.h"
#include "metrics/mon.h"
#include "metrics/trace.h"
#include "process/symbolize.h"
#include "sync/thread.h"

namespace moxel::process {

namespace {

using namespace std::chrono_literals;

// Seconds from a query parameter: a positive integer, else the fallback.
int Seconds(const httplib::Request& req, int fallback) {
  if (!req.has_param("seconds")) return fallback;
  std::string v = req.get_param_value("seconds");
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole value must parse: "45" gives 45, while "45s", "0", "-5", an empty value and a number
  // too large for int all give the fallback.
  return ec == std::errc() && end == v.data() + v.size() && n > 0 ? n : fallback;
}

// Waits `seconds`, or less when the server is stopping.
void Pause(int seconds, const std::atomic<bool>& stopping) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!stopping.load() && std::chrono::steady_clock::now() < until) {
    // Sleeps in slices of at most 100 ms, so a stop is noticed about that soon even in a 30 second
    // wait. If the deadline passes between the loop's check and this line, the remainder is
    // negative and sleep_for returns at once.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        100ms, until - std::chrono::steady_clock::now()));
  }
}

// The request workers. The library's own pool starts all its threads at once and ends the
// process when the system refuses one (a thread limit); these start as requests come, up to
// `limit`, and when not one can be had the request is served on the accepting thread itself:
// the endpoint gets slower under such a limit instead of ending the command it watches.
class RequestWorkers : public httplib::TaskQueue {
 public:
  explicit RequestWorkers(size_t limit) : limit_(limit) {}

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(fn));
      if (idle_ < jobs_.size() && threads_.size() < limit_) {
        auto t = sync::StartThread("debug endpoint worker", [this] { Loop(); });
        if (t) threads_.push_back(std::move(*t));
      }
      if (!threads_.empty()) {
        ready_.notify_one();
        return;
      }
      fn = std::move(jobs_.back());
      jobs_.pop_back();
    }
    fn();
  }

  // Called by the accepting thread once it stops accepting; the queued requests are served.
  void shutdown() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      threads.swap(threads_);
    }
    ready_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void Loop() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        ++idle_;
        ready_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) return;
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      fn();
    }
  }

  const size_t limit_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool closed_ = false;
};

std::string CommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), {});
  // The kernel ends each argument with a NUL. Dropping just the last one turns "a\0b\0" into
  // "a\0b", with NULs left only between arguments. An unreadable file gives an empty string.
  if (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// The profiler keeps one process-wide profile.
std::mutex profiling;

void Profile(const httplib::Request& req, httplib::Response& res,
             const std::atomic<bool>& stopping) {
  int seconds = Seconds(req, 30);
  // Held until the function returns, so it also covers reading the finished file. A second request
  // gets its 500 at once instead of waiting out the first one's seconds.
  std::unique_lock lock(profiling, std::try_to_lock);
  res.set_header("X-Content-Type-Options", "nosniff");
  if (!lock.owns_lock()) {
    res.status = 500;
    res.set_content("Could not enable CPU profiling: cpu profiling already in use\n",
                    "text/plain; charset=utf-8");
    return;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string path =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/moxel-cpu-profile-XXXXXX";
  // mkstemp creates the file and writes its unique name over the X's in path. The descriptor is
  // closed straight away because the profiler opens the file by name.
  int fd = ::mkstemp(path.data());
  if (fd < 0 || ::close(fd) != 0 || !ProfilerStart(path.c_str())) {
    if (fd >= 0) ::unlink(path.c_str());
    res.status = 500;
    res.set_content("Could not enable CPU profiling: cannot start the profiler\n",
                    "text/plain; charset=utf-8");
    return;
  }
  Pause(seconds, stopping);
  // The file is read only after ProfilerStop, since samples may still be buffered before that.
  // When the server is stopping, Pause returns early and the shorter profile is still sent.
  ProfilerFlush();
  ProfilerStop();
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), {});
  ::unlink(path.c_str());
  res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
  res.set_content(std::move(data), "application/octet-stream");
}

// The symbol protocol of the pprof tools: a GET says that lookups are possible; a POST (or a GET
// with a query) lists addresses in hex separated by "+" and gets back "ADDRESS NAME" lines for
// those that were found.
void Symbol(const httplib::Request& req, httplib::Response& res) {
  std::string_view in;
  if (req.method == "POST") {
    in = req.body;
  } else {
    // Takes the query from the raw target, because decoding it as parameters would turn each "+"
    // separator into a space.
    if (size_t q = req.target.find('?'); q != std::string::npos) {
      in = std::string_view(req.target).substr(q + 1);
    }
  }
  // This line starts every answer, and is the whole answer when no address is given or none is
  // found.
  std::string out = "num_symbols: 1\n";
  while (!in.empty()) {
    size_t plus = in.find('+');
    std::string_view word = in.substr(0, plus);
    in = plus == std::string_view::npos ? std::string_view() : in.substr(plus + 1);
    // from_chars does not accept a "0x" prefix even in base 16, so it is removed first.
    if (word.starts_with("0x") || word.starts_with("0X")) word.remove_prefix(2);
    uintptr_t addr = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), addr, 16);
    // A malformed word is skipped without failing the request: "0x4005d0+zz+" looks up 0x4005d0
    // and ignores "zz", and the trailing "+" leaves nothing more to read. A bare "0x" is empty by
    // now and is skipped too.
    if (word.empty() || ec != std::errc() || end != word.data() + word.size()) continue;
    if (auto name = Symbolize(addr)) out += Format("%#x %s\n", addr, *name);
  }
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(out, "text/plain; charset=utf-8");
}

void Trace(const httplib::Request& req, httplib::Response& res, const std::atomic<bool>& stopping) {
  // A trace the runner collects is shown as it stands; otherwise one is collected for a while.
  if (!metrics::Tracing()) {
    // The same mutex as in Profile, so a trace requested here is refused while a CPU profile is
    // being taken, and the reverse.
    std::unique_lock lock(profiling, std::try_to_lock);
    if (!lock.owns_lock()) {
      res.status = 500;
      res.set_content("Could not enable tracing: profiling in use\n", "text/plain; charset=utf-8");
      return;
    }
    metrics::StartTrace();
    Pause(Seconds(req, 1), stopping);
    metrics::StopTrace();
  }
  res.set_content(metrics::TraceSVG(), "image/svg+xml");
}

// The links are relative, so they resolve correctly only because the index is served at a path
// ending in a slash.
const char* kIndex =
    "<!DOCTYPE html><html><head><title>/debug/pprof/</title></head><body>\n"
    "<p>/debug/pprof/</p>\n<table>\n"
    "<tr><td><a href=\"cmdline\">cmdline</a></td><td>The command line of this process.</td></tr>\n"
    "<tr><td><a href=\"profile?seconds=30\">profile</a></td><td>A CPU profile in the pprof "
    "format, over the seconds given by the GET parameter (30 by default).</td></tr>\n"
    "<tr><td><a href=\"symbol\">symbol</a></td><td>Looks up the function names of program "
    "counters posted in hexadecimal, separated by '+'.</td></tr>\n"
    "<tr><td><a href=\"trace?seconds=1\">trace</a></td><td>The spans of the timed tasks as an "
    "SVG timeline: the trace being collected, or one collected for the seconds given.</td></tr>\n"
    "</table>\n<p><a href=\"/mon/\">metrics</a></p>\n</body></html>\n";

}  // namespace

Result<std::unique_ptr<DebugServer>> DebugServer::Listen(std::string_view addr, log::Logger logger,
                                                         metrics::Registry& registry,
                                                         HttpHandler version, log::Level announce) {
  auto split = SplitHostPort(addr);
  if (!split) return Fail(Error::New("listen tcp %s: %v", addr, split.error()));
  auto port_number = PortNumber(addr, split->port);
  if (!port_number) return Fail(Error::New("listen tcp %s: %v", addr, port_number.error()));
  // An empty host listens on every IPv4 address.
  const std::string host = split->host.empty() ? "0.0.0.0" : split->host;

  std::unique_ptr<DebugServer> self(new DebugServer());
  self->server_ = std::make_unique<httplib::Server>();
  httplib::Server& svr = *self->server_;
  svr.new_task_queue = [] { return new RequestWorkers(8); };
  // Outlives the handlers: they run on the server's threads, which Stop() joins.
  auto stopping = std::make_shared<std::atomic<bool>>(false);

  svr.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("OK\n", "text/plain; charset=utf-8");
  });
  svr.Get("/metrics", [&registry](const httplib::Request&, httplib::Response& res) {
    res.set_content(metrics::ExpositionText(registry), "text/plain; version=0.0.4");
  });
  svr.Get("/mon(/.*)", [&registry](const httplib::Request& req, httplib::Response& res) {
    metrics::Page page = metrics::MonPage(registry, req.matches[1].str());
    res.status = page.status;
    res.set_content(std::move(page.body), page.content_type);
  });
  if (version) {
    // The version handler answers whatever the method.
    auto serve_version = [version](const httplib::Request& req, httplib::Response& res) {
      httplib::Request stripped = req;
      stripped.path = req.matches[1].str();
      version(stripped, res);
    };
    svr.Get("/version(/.*)", serve_version);
    svr.Post("/version(/.*)", serve_version);
    svr.Put("/version(/.*)", serve_version);
    svr.Patch("/version(/.*)", serve_version);
    svr.Delete("/version(/.*)", serve_version);
    svr.Options("/version(/.*)", serve_version);
  }
  svr.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(CommandLine(), "text/plain; charset=utf-8");
  });
  svr.Get("/debug/pprof/profile", [stopping](const httplib::Request& req, httplib::Response& res) {
    Profile(req, res, *stopping);
  });
  svr.Get("/debug/pprof/symbol", Symbol);
  svr.Post("/debug/pprof/symbol", Symbol);
  svr.Get("/debug/pprof/trace", [stopping](const httplib::Request& req, httplib::Response& res) {
    Trace(req, res, *stopping);
  });
  svr.Get("/debug/pprof/(.*)", [](const httplib::Request& req, httplib::Response& res) {
    if (req.matches[1].str().empty()) {
      res.set_content(kIndex, "text/html; charset=utf-8");
      return;
    }
    res.status = 404;
    res.set_content("Unknown profile\n", "text/plain; charset=utf-8");
  });

  // The library would also share the port with other listeners (SO_REUSEPORT); a second command
  // given the same address must fail to listen instead of taking half of the requests.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  int port = *port_number;
  if (port == 0) {
    port = svr.bind_to_any_port(host);
    if (port < 0) return Fail(Error::New("listen tcp %s: cannot bind to a port", addr));
  } else if (!svr.bind_to_port(host, port)) {
    return Fail(Error::New("listen tcp %s: address not available or in use", addr));
  }
  bool v6 = host.find(':') != std::string::npos;
  self->address_ = v6 ? Format("[%s]:%d", host, port) : Format("%s:%d", host, port);

  auto done = std::make_shared<std::atomic<bool>>(false);
  auto serving = sync::StartThread(
      "debug endpoint",
      [server = &svr, logger, address = self->address_, stopping, done, announce] {
        logger.Log(announce, Format("debug server listening on %s", address), {});
        if (!server->listen_after_bind() && !stopping->load()) {
          logger.Error("debug server died", {log::F("error", Error::Msg("serving failed"))});
        }
        done->store(true);
      });
  if (!serving) return Fail(serving.error());
  self->thread_ = std::move(*serving);
  self->done_ = done;
  // Stop() must be able to tell a requested end from a failure.
  self->stopping_ = stopping;
  return self;
}

DebugServer::~DebugServer() {
  // When Listen fails before starting the thread, stopping_ and done_ are still null, so they must
  // not be touched.
  if (!thread_.joinable()) return;
  // Set before the first stop() so that waiting handlers return and the thread does not log the
  // requested end as a failure.
  stopping_->store(true);
  // The library forgets a stop that comes before its accept loop runs, so ask until it ends.
  while (!done_->load()) {
    server_->stop();
    std::this_thread::sleep_for(1ms);
  }
  thread_.join();
}

}  // namespace moxel::process
