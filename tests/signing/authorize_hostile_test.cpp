// `identity authorize` against a signing service that misbehaves on purpose: the built binary,
// over real TLS on loopback, against a service in the test that writes raw HTTP/2 frames.
// Whatever the service does, the command ends with a clear error, on time, with little memory
// and without changing a file.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "certificate.pb.h"
#include "certs/create.h"
#include "certs/template.h"
#include "crypto/pem.h"
#include "identity/config.h"
#include "rpc/conn.h"
#include "rpc/wire.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tlsopts/options.h"
#include "tlsopts/test_pki.h"

namespace moxel::signing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Outcome;
using testing::ReadFile;
using testing::RunProgram;
using testing::TempDir;

// HTTP/2 frame types and flags, and HPACK's building blocks (RFC 9113, RFC 7541).
constexpr uint8_t kData = 0, kHeaders = 1, kSettings = 4, kContinuation = 9;
constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4;
constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string HpackInt(uint64_t v, int prefix_bits, uint8_t first) {
  const uint64_t max = (uint64_t{1} << prefix_bits) - 1;
  std::string out;
  if (v < max) {
    out.push_back(static_cast<char>(first | v));
    return out;
  }
  out.push_back(static_cast<char>(first | max));
  for (v -= max; v >= 128; v >>= 7) out.push_back(static_cast<char>(0x80 | (v & 0x7f)));
  out.push_back(static_cast<char>(v));
  return out;
}
std::string HpackString(std::string_view s) { return HpackInt(s.size(), 7, 0) + std::string(s); }
// A field with a literal name, not added to the dynamic table.
std::string Literal(std::string_view name, std::string_view value) {
  return std::string(1, '\0') + HpackString(name) + HpackString(value);
}
// A field with a literal name, added to the dynamic table (where it becomes index 62).
std::string Indexed(std::string_view name, std::string_view value) {
  return "\x40" + HpackString(name) + HpackString(value);
}
constexpr char kStatus200[] = "\x88";   // ":status: 200", static table index 8
constexpr char kFirstDynamic = '\xbe';  // index 62: the newest dynamic table entry

std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  for (int shift : {16, 8, 0}) f.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>((stream >> shift) & 0xff));
  return f + std::string(payload);
}

// One header block on stream 1, cut into a HEADERS frame and CONTINUATION frames of at most
// 16 KiB (the client's frame size limit).
std::string HeaderBlock(std::string_view block, bool end_stream) {
  constexpr size_t kMaxFrame = 16384;
  std::string out;
  for (size_t off = 0; off == 0 || off < block.size(); off += kMaxFrame) {
    std::string_view part = block.substr(off, kMaxFrame);
    bool last = off + kMaxFrame >= block.size();
    uint8_t flags = (last ? kEndHeaders : 0) | (off == 0 && end_stream ? kEndStream : 0);
    out += Frame(off == 0 ? kHeaders : kContinuation, flags, 1, part);
  }
  return out;
}

// A whole gRPC answer with the message on stream 1.
std::string Answer(const std::string& message) {
  return HeaderBlock(kStatus200 + Literal("content-type", "application/grpc"), false) +
         Frame(kData, 0, 1, rpc::wire::FrameMessage(message)) +
         HeaderBlock(Literal("grpc-status", "0"), true);
}

// A status answer without a message: status and text in the one header block.
std::string StatusOnly(int code, std::string_view text) {
  return HeaderBlock(kStatus200 + Literal("content-type", "application/grpc") +
                         Literal("grpc-status", std::to_string(code)) +
                         Literal("grpc-message", rpc::wire::EncodeMessage(text)),
                     true);
}

// A signing service that runs a script on every connection it accepts. Its chain passes the
// checks that authorize applies; what it sends after the handshake is the script's. Events
// that scripts mark ("accepted", "request") can be awaited by the test.
class HostileService {
 public:
  struct Peer;
  using Script = std::function<void(Peer&)>;

  // One accepted connection as a script sees it. Every wait ends when the service stops.
  struct Peer {
    HostileService& svc;
    std::unique_ptr<rpc::Conn> conn;  // TCP until Handshake, then TLS

    bool Handshake() {
      auto hs = svc.creds_->ServerHandshake(svc.ctx_, std::move(conn));
      if (!hs) return false;
      conn = std::move(hs->conn);
      return true;
    }
    Result<size_t> Read(std::span<uint8_t> buf) {
      rpc::Conn* c = conn.get();
      auto token = svc.ctx_.OnDone([c] { c->SetInterrupted(true); });
      auto n = c->Read(buf);
      svc.ctx_.RemoveCallback(token);
      return n;
    }
    bool Write(std::string_view bytes) { return !rpc::WriteAll(*conn, testing::AsBytes(bytes)); }
    // Writes the bytes one at a time, `gap` apart.
    void Drip(std::string_view bytes, std::chrono::milliseconds gap) {
      for (char c : bytes) {
        if (!Write(std::string_view(&c, 1)) || svc.ctx_.Wait(gap)) return;
      }
    }
    // Sends the server's SETTINGS, then reads the client's preface and frames until its
    // request has ended (END_STREAM on stream 1), acknowledging its SETTINGS. Marks
    // "request" then.
    bool ReadRequest() {
      if (!Write(Frame(kSettings, 0, 0, ""))) return false;
      std::string in;
      size_t off = 0;
      bool preface = false;
      uint8_t buf[16384];
      for (;;) {
        if (!preface && in.size() >= 24) {
          if (in.compare(0, 24, kPreface) != 0) return false;
          preface = true;
          off = 24;
        }
        while (preface && in.size() - off >= 9) {
          const auto* h = reinterpret_cast<const uint8_t*>(in.data() + off);
          size_t len = (size_t{h[0]} << 16) | (size_t{h[1]} << 8) | h[2];
          if (in.size() - off < 9 + len) break;
          uint8_t type = h[3], flags = h[4];
          uint32_t stream = ((uint32_t{h[5]} & 0x7f) << 24) | (uint32_t{h[6]} << 16) |
                            (uint32_t{h[7]} << 8) | h[8];
          off += 9 + len;
          if (type == kSettings && (flags & kAck) == 0 && !Write(Frame(kSettings, kAck, 0, ""))) {
            return false;
          }
          if (stream == 1 && (type == kData || type == kHeaders) && (flags & kEndStream) != 0) {
            svc.Mark("request");
            return true;
          }
        }
        auto n = Read(buf);
        if (!n) return false;
        in.append(reinterpret_cast<const char*>(buf), *n);
      }
    }
    // Holds the connection without a word until the service stops.
    void Hold() { svc.ctx_.Wait(std::chrono::hours(1)); }
  };

  explicit HostileService(Script script) : script_(std::move(script)) {
    auto service = std::make_shared<identity::FullIdentity>(nettest::NewNode());
    auto opts = tlsopts::NewOptions(service, nettest::PlainConfig());
    EXPECT_TRUE(opts) << opts.error().String();
    auto creds = (*opts)->ServerOption();
    EXPECT_TRUE(creds) << creds.error().String();
    creds_ = *creds;
    auto lis = rpc::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(lis) << lis.error().String();
    listener_ = std::move(*lis);
    addr_ = listener_->Addr();
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~HostileService() {
    cancel_();
    listener_->Close();
    accept_.join();
    for (auto& t : peers_) t.join();
  }

  const std::string& Addr() const { return addr_; }

  // Waits until the event has been marked, at most `limit`.
  bool WaitFor(const std::string& event, std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return events_.contains(event); });
  }

 private:
  void Mark(const std::string& event) {
    std::lock_guard lock(mu_);
    events_.insert(event);
    cv_.notify_all();
  }

  void AcceptLoop() {
    for (;;) {
      auto conn = listener_->Accept();
      if (!conn) return;
      Mark("accepted");
      peers_.emplace_back([this, c = std::shared_ptr<rpc::Conn>(std::move(*conn))]() mutable {
        Peer peer{*this, std::unique_ptr<rpc::Conn>(nullptr)};
        peer.conn.reset(new SharedConn(c));
        script_(peer);
      });
    }
  }

  // Lets the peer thread own the connection while the service may still interrupt it.
  struct SharedConn final : rpc::Conn {
    explicit SharedConn(std::shared_ptr<rpc::Conn> c) : c_(std::move(c)) {}
    Result<size_t> Read(std::span<uint8_t> b) override { return c_->Read(b); }
    Result<size_t> Write(std::span<const uint8_t> d) override { return c_->Write(d); }
    Error Close() override { return c_->Close(); }
    std::string LocalAddr() const override { return c_->LocalAddr(); }
    std::string RemoteAddr() const override { return c_->RemoteAddr(); }
    Error SetDeadline(rpc::Deadline d) override { return c_->SetDeadline(d); }
    Error SetReadDeadline(rpc::Deadline d) override { return c_->SetReadDeadline(d); }
    Error SetWriteDeadline(rpc::Deadline d) override { return c_->SetWriteDeadline(d); }
    void SetInterrupted(bool on) override { c_->SetInterrupted(on); }
    std::shared_ptr<rpc::Conn> c_;
  };

  Script script_;
  std::shared_ptr<rpc::TransportCredentials> creds_;
  std::unique_ptr<rpc::Listener> listener_;
  std::string addr_;
  Context ctx_ = Context::Background();
  std::function<void()> cancel_;
  std::thread accept_;
  std::vector<std::thread> peers_;  // touched by the accept thread only, until it has ended
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> events_;
};

// What the test does to the running command.
enum class Signals {
  kNone,
  kInterruptInHandshake,      // one SIGINT once the service has accepted the connection
  kInterruptAfterRequest,     // one SIGINT once the request has arrived
  kTwoInterruptsAfterRequest  // SIGINTs once the request has arrived, until the command ends
};

struct HostileCase {
  std::string name;
  std::function<void(HostileService::Peer&, const std::string& valid_answer)> script;
  Signals signals = Signals::kNone;
  // The command's exit status (-1: ended by a signal) and a text its error output holds.
  int want_status = 1;
  std::string want_err;
  // How long the command may take at most: the transport's 20-second dial and request
  // timeouts with a margin for a loaded machine; an interrupt before the request is sent ends
  // the command long before the dial timeout would.
  std::chrono::seconds limit = 60s;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class AuthorizeHostileTest : public ::testing::TestWithParam<HostileCase> {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "conf");
    bin_ = std::string(std::getenv("MOXEL_BINARY_DIR")) + "/identity";
    keeper_ = root_ / "ids" / "keeper";
    auto ca = nettest::NewCA();
    auto ident = nettest::NewIdentity(ca);
    identity::FullCAConfig ca_files{(keeper_ / "ca.cert").string(), (keeper_ / "ca.key").string()};
    identity::Config id_files{(keeper_ / "identity.cert").string(),
                              (keeper_ / "identity.key").string()};
    ASSERT_FALSE(ca_files.Save(ca));
    ASSERT_FALSE(id_files.Save(ident));
    before_ = Files();

    // What a real service would answer: the keeper's CA signed by an authority.
    auto authority = nettest::NewCA();
    auto signed_ca = certs::CreateCertificate(
        ca.Cert.Key(), authority.Key, certs::TemplateFromCertificate(ca.Cert), authority.Cert);
    ASSERT_TRUE(signed_ca) << signed_ca.error().String();
    node::SigningResponse resp;
    for (const auto* c : {&*signed_ca, &authority.Cert}) {
      resp.add_chain(std::string(c->Raw().begin(), c->Raw().end()));
    }
    valid_answer_ = resp.SerializeAsString();
  }

  // The identity files with their contents. The lock file is left out: a command ended by a
  // signal leaves it behind (empty, and free, since the lock died with the process).
  std::map<std::string, std::string> Files() {
    std::map<std::string, std::string> m;
    for (const auto& e : fs::directory_iterator(keeper_)) {
      if (e.path().filename() == ".identity.lock") continue;
      m[e.path().filename()] = ReadFile(e.path());
    }
    return m;
  }

  // Runs authorize against addr; returns its outcome, or kills it and fails the test when it
  // runs past `limit` after `from` (the moment the command started, or the last signal sent).
  Outcome Authorize(const std::string& addr, const HostileCase& c, HostileService& svc) {
    std::vector<std::string> argv = {bin_,
                                     "authorize",
                                     "keeper",
                                     "one-time-token",
                                     "--identity-dir",
                                     (root_ / "ids").string(),
                                     "--config-dir",
                                     (root_ / "conf").string(),
                                     "--signer.address",
                                     addr,
                                     "--signer.tls.extensions.revocation=false"};
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // What the command may take: far more than it needs, far less than an unbounded header
    // list would make it take. (The sanitizer's shadow memory does not fit such a limit.)
    argv.insert(argv.begin(), {"/usr/bin/prlimit", "--as=1500000000", "--"});
#endif
    std::atomic<pid_t> pid{0};
    auto run = std::async(std::launch::async, [&] {
      return RunProgram(
          argv, {"HOME=" + (root_ / "home").string(), "MOXEL_LOG_NOTIME=1", "PATH=/usr/bin:/bin"},
          {}, "", &pid);
    });
    auto signal = [&](const char* event) {
      EXPECT_TRUE(svc.WaitFor(event)) << "the service never saw: " << event;
      ASSERT_TRUE(testing::WaitUntil([&] { return pid.load() != 0; }, 60s, 1ms));
      kill(pid.load(), SIGINT);
    };
    switch (c.signals) {
      case Signals::kNone:
        break;
      case Signals::kInterruptInHandshake:
        signal("accepted");
        break;
      case Signals::kInterruptAfterRequest:
        signal("request");
        break;
      case Signals::kTwoInterruptsAfterRequest:
        signal("request");
        // Again and again: two signals sent before the command has taken the first count as
        // one.
        testing::WaitUntil(
            [&] {
              if (run.wait_for(500ms) == std::future_status::ready) return true;
              kill(pid.load(), SIGINT);
              return false;
            },
            c.limit, 0ms);
        break;
    }
    if (run.wait_for(c.limit) != std::future_status::ready) {
      ADD_FAILURE() << c.name << ": still running after " << c.limit.count() << " s";
      kill(pid.load(), SIGKILL);
    }
    return run.get();
  }

  TempDir root_{"moxel-authorize-hostile"};
  fs::path keeper_;
  std::string bin_;
  std::map<std::string, std::string> before_;
  std::string valid_answer_;
};

TEST_P(AuthorizeHostileTest, EndsWithAClearErrorOnTimeAndChangesNothing) {
  const HostileCase& c = GetParam();
  HostileService svc([&](HostileService::Peer& p) { c.script(p, valid_answer_); });
  Outcome r = Authorize(svc.Addr(), c, svc);
  EXPECT_EQ(r.status, c.want_status) << r.err;
  EXPECT_NE(r.err.find(c.want_err), std::string::npos) << r.err;
  EXPECT_EQ(Files(), before_);
  // The service's text is shown in a few hundred characters at most, escaped.
  EXPECT_LT(r.err.size(), 4000u) << r.err.substr(0, 4000);
}

// The dynamic table entry of nearly 4000 bytes, and a block that names it again and again: a
// few KiB on the wire, hundreds of MB once decoded.
std::string Repeated(size_t refs) {
  return kStatus200 + Indexed("x-filler", std::string(3950, 'a')) +
         std::string(refs, kFirstDynamic);
}

const HostileCase kCases[] = {
    {"HeaderBlockOf65KiB",
     [](HostileService::Peer& p, const std::string&) {
       if (!p.Handshake() || !p.ReadRequest()) return;
       p.Write(HeaderBlock(kStatus200 + Literal("x-filler", std::string(65000, 'a')), false));
       p.Hold();
     },
     Signals::kNone, 1, "header list larger than 16384 bytes"},
    {"DynamicTableRepetition",
     [](HostileService::Peer& p, const std::string&) {
       if (!p.Handshake() || !p.ReadRequest()) return;
       p.Write(HeaderBlock(Repeated(4 * 16384), false));
       p.Hold();
     },
     Signals::kNone, 1, "header list larger than 16384 bytes"},
    {"DynamicTableRepetitionInEndlessInformationalBlocks",
     [](HostileService::Peer& p, const std::string&) {
       if (!p.Handshake() || !p.ReadRequest()) return;
       // ":status: 100" with the static table's name, kept out of the dynamic table.
       const std::string informational =
           "\x08\x03"
           "100";
       std::string first = Repeated(0).replace(0, 1, informational);
       if (!p.Write(HeaderBlock(first, false))) return;
       const std::string block = informational + std::string(6 * 16384, kFirstDynamic);
       for (int i = 0; i < 100; i++) {
         if (!p.Write(HeaderBlock(block, false))) return;
       }
       p.Hold();
     },
     Signals::kNone, 1, "header list larger than 16384 bytes"},
    {"StatusTextThatRewritesTheLine",
     [](HostileService::Peer& p, const std::string&) {
       if (!p.Handshake() || !p.ReadRequest()) return;
       p.Write(StatusOnly(16, "token refused \u202e\u200d\u2066gnissim" + std::string(9000, 'A')));
       p.Hold();
     },
     Signals::kNone, 1, "token refused \\u202e\\u200d\\u2066gnissimAAAA"},
    {"AnswerDrippedAByteEvery3s",
     [](HostileService::Peer& p, const std::string& valid) {
       if (!p.Handshake() || !p.ReadRequest()) return;
       p.Drip(Answer(valid), 3s);
     },
     Signals::kNone, 1, "no answer within 20s"},
    {"InterruptWhileTheHandshakeStalls",
     [](HostileService::Peer& p, const std::string&) { p.Hold(); }, Signals::kInterruptInHandshake,
     1, "context canceled", 10s},
    {"InterruptWhileTheAnswerDrips",
     [](HostileService::Peer& p, const std::string& valid) {
       if (!p.Handshake() || !p.ReadRequest()) return;
       p.Drip(Answer(valid), 3s);
     },
     Signals::kInterruptAfterRequest, 1, "no answer within 20s"},
    {"SecondInterruptWhileTheAnswerDrips",
     [](HostileService::Peer& p, const std::string& valid) {
       if (!p.Handshake() || !p.ReadRequest()) return;
       p.Drip(Answer(valid), 3s);
     },
     Signals::kTwoInterruptsAfterRequest, -1, "finishing the call in progress first", 10s},
};

INSTANTIATE_TEST_SUITE_P(Cases, AuthorizeHostileTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace moxel::signing
