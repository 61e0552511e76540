// The server facing clients that misbehave: other protocols, silence after the handshake, more
// streams than announced, deadlines that end while a handler works.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "rpc/raw_h2.h"
#include "rpc/server.h"
#include "rpc/test_certs.h"
#include "rpc/wire.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace moxel::rpc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ClientPreface;
using testing::EncodeFrame;
using testing::Frame;
using testing::FrameConn;
using testing::HpackInt;
using testing::HpackLiteral;
using testing::MakeCA;
using testing::MakeLeaf;
using testing::RawH2Client;
using testing::RequestBlock;
using testing::TestCert;

class ServerLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = MakeCA();
    server_leaf_ = MakeLeaf(ca_);
    client_leaf_ = MakeLeaf(ca_);
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  void StartServer(Context::Clock::duration handshake_timeout = 120s,
                   const std::function<void(Server&)>& tune = {}) {
    TLSConfig cfg;
    cfg.certificate_chain = {server_leaf_.der, ca_.der};
    cfg.private_key = server_leaf_.key;
    cfg.require_client_cert = true;
    cfg.verify_peer = [](const RawCerts& raw) -> Error {
      if (raw.size() < 2) return Error::Msg("peer chain too short");
      return {};
    };
    auto creds = NewTLS(cfg);
    ASSERT_TRUE(creds) << creds.error().String();
    server_ = std::make_unique<Server>(*creds);
    server_->SetHandshakeTimeout(handshake_timeout);
    if (tune) tune(*server_);
    log::Options lo;
    lo.output = log_path_.string();
    auto logger = log::New(lo);
    ASSERT_TRUE(logger) << logger.error().String();
    server_->SetLogger(*logger);
    server_->RegisterUnary(
        "/t.T/Echo",
        [](const Call&, std::string_view req) -> Result<std::string> { return std::string(req); });
    // Holds each call until `hold_` calls are at work at once (or the call's context ends),
    // then answers with a commit step that counts the answers made binding.
    server_->RegisterReply(
        "/t.T/Hold", [this](const Call& call, std::string_view) -> Result<Reply> {
          {
            std::unique_lock lock(mu_);
            started_++;
            cv_.notify_all();
            cv_.wait_for(lock, 60s, [&] { return started_ >= hold_ || call.ctx.Done(); });
          }
          return Reply{"held", [this] {
                         commits_++;
                         return Error();
                       }};
        });
    // Answers after its call's deadline has passed.
    server_->RegisterReply("/t.T/Late",
                           [this](const Call& call, std::string_view) -> Result<Reply> {
                             call.ctx.Wait(60s);
                             return Reply{"late", [this] {
                                            commits_++;
                                            return Error();
                                          }};
                           });
    auto lis = Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(lis);
    addr_ = (*lis)->Addr();
    server_->Start(std::move(*lis));
  }

  std::shared_ptr<TransportCredentials> ClientCreds() {
    TLSConfig cfg;
    cfg.certificate_chain = {client_leaf_.der, ca_.der};
    cfg.private_key = client_leaf_.key;
    auto creds = NewTLS(cfg);
    EXPECT_TRUE(creds) << creds.error().String();
    return *creds;
  }

  // A TLS connection to the server, handshake done, nothing sent above it.
  std::unique_ptr<Conn> DialTLS() {
    auto raw = DialTCP(Context::Background(), addr_);
    EXPECT_TRUE(raw) << raw.error().String();
    if (!raw) return nullptr;
    auto hs = ClientCreds()->ClientHandshake(Context::Background(), addr_, std::move(*raw));
    EXPECT_TRUE(hs) << hs.error().String();
    if (!hs) return nullptr;
    return std::move(hs->conn);
  }

  // Reads until the server ends the connection; a read deadline far beyond any wait the test
  // expects only keeps a broken server from hanging the suite.
  static Error ReadUntilClosed(Conn& conn) {
    conn.SetReadDeadline(Clock::now() + 60s);
    uint8_t buf[4096];
    for (;;) {
      auto n = conn.Read(buf);
      if (!n) return n.error();
    }
  }

  // A TLS connection that has sent the client preface (with these settings) and read the
  // server's SETTINGS.
  std::unique_ptr<FrameConn> DialH2(const std::vector<std::pair<uint16_t, uint32_t>>& settings = {},
                                    Frame* server_settings = nullptr) {
    auto conn = DialTLS();
    if (!conn) return nullptr;
    auto fc = std::make_unique<FrameConn>(std::move(conn));
    EXPECT_FALSE(fc->Send(ClientPreface(settings)));
    auto f = fc->Until([](const Frame& f) { return f.type == NGHTTP2_SETTINGS; }, 30s);
    EXPECT_TRUE(f) << f.error().String();
    if (!f) return nullptr;
    if (server_settings) *server_settings = *f;
    return fc;
  }

  // An Echo call on stream `id`, sent whole; returns once its answer's DATA arrives.
  static void ExpectEcho(FrameConn& fc, int32_t id) {
    ASSERT_FALSE(fc.Send(
        EncodeFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, id, RequestBlock("/t.T/Echo"))));
    ASSERT_FALSE(fc.Send(
        EncodeFrame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, id, wire::FrameMessage("still here"))));
    auto f = fc.Until(
        [id](const Frame& f) {
          return f.stream == id && (f.type == NGHTTP2_DATA || f.type == NGHTTP2_RST_STREAM);
        },
        30s);
    ASSERT_TRUE(f) << f.error().String();
    EXPECT_EQ(f->type, NGHTTP2_DATA);
    EXPECT_EQ(f->payload, wire::FrameMessage("still here"));
  }

  std::string Log() { return moxel::testing::ReadFile(log_path_); }
  // Waits until the log holds `text`: the server logs after it has closed the connection.
  bool LogHas(const std::string& text) {
    return moxel::testing::WaitUntil([&] { return Log().find(text) != std::string::npos; }, 60s,
                                     50ms);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  int hold_ = 0;
  std::atomic<int> commits_ = 0;
  TestCert ca_, server_leaf_, client_leaf_;
  std::unique_ptr<Server> server_;
  std::string addr_;
  moxel::testing::TempDir tmp_{"moxel-server-limits"};
  fs::path log_path_ = tmp_ / "server.log";
};

// Whatever is not HTTP/2 over TLS is closed as soon as it is seen, and the operator learns who
// it was and why.
TEST_F(ServerLimitsTest, OtherProtocolsAreClosedAtOnceAndLogged) {
  StartServer();
  const std::string cases[] = {
      "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n",
      std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0", 33),
      std::string("\x16\x03\x01\x00\x05garbage and more garbage", 30),
  };
  for (const auto& hello : cases) {
    auto conn = DialTCP(Context::Background(), addr_);
    ASSERT_TRUE(conn) << conn.error().String();
    ASSERT_FALSE(WriteAll(**conn, {reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}));
    Error end = ReadUntilClosed(**conn);
    EXPECT_FALSE(Is(end, ErrIOTimeout)) << "not closed: " << end.String();
    std::string local = (*conn)->LocalAddr();
    EXPECT_TRUE(LogHas(local)) << Log();
  }
  EXPECT_NE(Log().find("INFO"), std::string::npos) << Log();
  EXPECT_NE(Log().find("tls handshake failed"), std::string::npos) << Log();
}

// A client that completes TLS and then says nothing is closed at the handshake timeout.
TEST_F(ServerLimitsTest, SilenceAfterTheHandshakeEndsAtTheHandshakeTimeout) {
  StartServer(2s);
  auto conn = DialTLS();
  ASSERT_TRUE(conn);
  Error end = ReadUntilClosed(*conn);
  EXPECT_FALSE(Is(end, ErrIOTimeout)) << "not closed: " << end.String();
  EXPECT_TRUE(LogHas("no HTTP/2 preface")) << Log();
  // Clients that do speak are served as before.
  auto ok = DialTLS();
  ASSERT_TRUE(ok);
  RawH2Client client(std::move(ok));
  int32_t id = client.Submit("/t.T/Echo", "hi", "");
  ASSERT_FALSE(client.Run());
  EXPECT_EQ(client.Results().at(id).grpc_status, "0");
}

// A client that opens more streams than announced has the extra ones refused one by one; the
// others are answered on the same connection, and only answered calls are made binding.
TEST_F(ServerLimitsTest, StreamsBeyondTheLimitAreRefusedAlone) {
  hold_ = static_cast<int>(Server::kMaxConcurrentStreams);
  StartServer();
  auto conn = DialTLS();
  ASSERT_TRUE(conn);
  RawH2Client client(std::move(conn));
  ASSERT_FALSE(client.Settle());
  for (int i = 0; i < 150; i++) client.Submit("/t.T/Hold", "x", "");
  ASSERT_FALSE(client.Run());
  EXPECT_FALSE(client.GoawayReceived());
  int answered = 0, refused = 0;
  for (const auto& [id, r] : client.Results()) {
    EXPECT_TRUE(r.closed) << id;
    if (r.grpc_status == "0") {
      answered++;
    } else {
      EXPECT_EQ(r.rst_code, uint32_t{NGHTTP2_REFUSED_STREAM}) << id << " " << r.grpc_status;
      refused++;
    }
  }
  EXPECT_EQ(answered, static_cast<int>(Server::kMaxConcurrentStreams));
  EXPECT_EQ(answered + refused, 150);
  EXPECT_EQ(commits_.load(), answered);
  // The connection goes on serving.
  int32_t id = client.Submit("/t.T/Echo", "after", "");
  ASSERT_FALSE(client.Run());
  EXPECT_EQ(client.Results().at(id).grpc_status, "0");
}

// An answer made after the call's deadline is not sent and its commit step never runs; one made
// in time is sent and committed, however short the deadline ("2m" is two milliseconds).
TEST_F(ServerLimitsTest, OnlyAnswersSentInTimeAreCommitted) {
  hold_ = 1;
  StartServer();
  auto conn = DialTLS();
  ASSERT_TRUE(conn);
  RawH2Client client(std::move(conn));
  int32_t late = client.Submit("/t.T/Late", "x", "300m");
  ASSERT_FALSE(client.Run());
  EXPECT_EQ(client.Results().at(late).grpc_status,
            std::to_string(static_cast<int>(Code::kDeadlineExceeded)));
  EXPECT_EQ(commits_.load(), 0);

  std::vector<int32_t> ids;
  for (int i = 0; i < 20; i++) ids.push_back(client.Submit("/t.T/Hold", "x", "2m"));
  ASSERT_FALSE(client.Run());
  int answered = 0;
  for (int32_t id : ids) {
    const auto& r = client.Results().at(id);
    if (r.grpc_status == "0") answered++;
  }
  EXPECT_EQ(commits_.load(), answered);
  int32_t in_time = client.Submit("/t.T/Hold", "x", "2M");
  ASSERT_FALSE(client.Run());
  EXPECT_EQ(client.Results().at(in_time).grpc_status, "0");
  EXPECT_EQ(commits_.load(), answered + 1);
}

// A header block that decodes into far more than it weighs (one large entry put into the
// dynamic table, then repeated by its one-byte index over CONTINUATION frames) or that is
// simply large: the stream is reset once the decoded list passes the announced limit, the
// connection goes on; a connection that keeps doing it is ended with GOAWAY.
TEST_F(ServerLimitsTest, OversizedHeaderListsAreResetAndRepeatersEnded) {
  StartServer();
  // The amplifier: 4000 bytes into the table, then 64 KiB of references to it (256 MB decoded).
  std::string first =
      RequestBlock("/t.T/Echo") + HpackLiteral("x-big", std::string(4000, 'a'), true);
  std::string repeat(16384, '\xbe');  // indexed field 62: the newest dynamic entry
  auto amplifier = [&](int32_t id) {
    std::string out = EncodeFrame(NGHTTP2_HEADERS, 0, id, first);
    for (int i = 0; i < 4; i++) {
      out += EncodeFrame(NGHTTP2_CONTINUATION, i == 3 ? NGHTTP2_FLAG_END_HEADERS : 0, id, repeat);
    }
    return out;
  };
  // Plain literals, 20 KiB of them in one block.
  auto literals = [&](int32_t id) {
    std::string block = RequestBlock("/t.T/Echo");
    for (int i = 0; i < 20; i++)
      block += HpackLiteral("x-f" + std::to_string(i), std::string(1000, 'b'), false);
    return EncodeFrame(NGHTTP2_HEADERS, 0, id, block.substr(0, 16000)) +
           EncodeFrame(NGHTTP2_CONTINUATION, NGHTTP2_FLAG_END_HEADERS, id, block.substr(16000));
  };
  struct Case {
    const char* name;
    std::function<std::string(int32_t)> attack;
    int streams;
  };
  const Case cases[] = {
      {"amplified by index", amplifier, 1},
      {"large literals", literals, 1},
      {"amplified, again and again", amplifier, Server::kMaxHeaderListResets},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame settings;
    auto fc = DialH2({}, &settings);
    ASSERT_TRUE(fc);
    EXPECT_EQ(testing::SettingOf(settings, NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE),
              std::optional<uint32_t>(Server::kMaxHeaderListSize));
    for (int i = 0; i < c.streams; i++) ASSERT_FALSE(fc->Send(c.attack(1 + 2 * i)));
    if (c.streams < Server::kMaxHeaderListResets) {
      for (int i = 0; i < c.streams; i++) {
        int32_t id = 1 + 2 * i;
        auto f = fc->Until(
            [id](const Frame& f) { return f.type == NGHTTP2_RST_STREAM && f.stream == id; }, 30s);
        ASSERT_TRUE(f) << "stream " << id << " not reset: " << f.error().String();
      }
      ExpectEcho(*fc, 1 + 2 * c.streams);
    } else {
      auto f = fc->Until([](const Frame& f) { return f.type == NGHTTP2_GOAWAY; }, 30s);
      ASSERT_TRUE(f) << "no GOAWAY: " << f.error().String();
      ASSERT_GE(f->payload.size(), 8u);
      EXPECT_EQ(static_cast<uint8_t>(f->payload[7]), NGHTTP2_ENHANCE_YOUR_CALM);
      Error end = ReadUntilClosed(fc->conn());
      EXPECT_FALSE(Is(end, ErrIOTimeout)) << "not closed: " << end.String();
    }
  }
}

// A length prefix beyond the message limit is answered RESOURCE_EXHAUSTED and the stream reset
// as soon as the prefix is in, without waiting for (or reading) the message it announces.
TEST_F(ServerLimitsTest, OversizedLengthPrefixIsRefusedWhenItArrives) {
  StartServer();
  uint32_t big = (5u << 20);
  std::string prefix = {0, static_cast<char>(big >> 24), static_cast<char>((big >> 16) & 0xff),
                        static_cast<char>((big >> 8) & 0xff), static_cast<char>(big & 0xff)};
  struct Case {
    const char* name;
    std::vector<std::string> data;  // DATA payloads, none ending the stream
  };
  const Case cases[] = {
      {"prefix and some message", {prefix + std::string(1000, 'm')}},
      {"prefix split across frames", {prefix.substr(0, 2), prefix.substr(2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fc = DialH2();
    ASSERT_TRUE(fc);
    ASSERT_FALSE(fc->Send(
        EncodeFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, RequestBlock("/t.T/Echo"))));
    for (const auto& d : c.data) ASSERT_FALSE(fc->Send(EncodeFrame(NGHTTP2_DATA, 0, 1, d)));
    auto answer =
        fc->Until([](const Frame& f) { return f.stream == 1 && f.type == NGHTTP2_HEADERS; }, 30s);
    ASSERT_TRUE(answer) << "no answer: " << answer.error().String();
    EXPECT_NE(answer->flags & NGHTTP2_FLAG_END_STREAM, 0);
    auto rst = fc->Until(
        [](const Frame& f) { return f.stream == 1 && f.type == NGHTTP2_RST_STREAM; }, 30s);
    ASSERT_TRUE(rst) << "not reset: " << rst.error().String();
    ExpectEcho(*fc, 3);
  }
}

// A connection with nothing to do is ended with GOAWAY after the idle timeout; an answer the
// client does not take (it never opens its flow-control window) has its stream reset and the
// connection ended after the write timeout.
TEST_F(ServerLimitsTest, IdleAndUnreadingConnectionsAreEnded) {
  struct Case {
    const char* name;
    Context::Clock::duration idle, write;
    bool zero_window;
  };
  const Case cases[] = {
      {"idle after the preface", 1s, 60s, false},
      {"answer never read", 60s, 1s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (server_) server_->Stop();
    StartServer(120s, [&](Server& s) {
      s.SetIdleTimeout(c.idle);
      s.SetWriteTimeout(c.write);
    });
    std::vector<std::pair<uint16_t, uint32_t>> settings;
    if (c.zero_window) settings.emplace_back(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0);
    auto fc = DialH2(settings);
    ASSERT_TRUE(fc);
    if (c.zero_window) {
      ASSERT_FALSE(fc->Send(
          EncodeFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, RequestBlock("/t.T/Echo"))));
      ASSERT_FALSE(
          fc->Send(EncodeFrame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, 1, wire::FrameMessage("x"))));
      auto rst = fc->Until(
          [](const Frame& f) { return f.stream == 1 && f.type == NGHTTP2_RST_STREAM; }, 60s);
      ASSERT_TRUE(rst) << "not reset: " << rst.error().String();
    }
    auto f = fc->Until([](const Frame& f) { return f.type == NGHTTP2_GOAWAY; }, 60s);
    ASSERT_TRUE(f) << "no GOAWAY: " << f.error().String();
    Error end = ReadUntilClosed(fc->conn());
    EXPECT_FALSE(Is(end, ErrIOTimeout)) << "not closed: " << end.String();
  }
}

// Connections that hold a slot without a call at work (at any stage: bare TCP, a ClientHello
// cut short, TLS without the preface, HTTP/2 gone quiet) make room for new ones when the cap is
// reached: every legitimate call in a row is answered.
TEST_F(ServerLimitsTest, ConnectionsWithoutACallMakeRoom) {
  constexpr size_t kCap = 6;
  StartServer(120s, [](Server& s) { s.SetMaxConnections(kCap); });
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Conn>()> hold;
  };
  auto tcp = [this]() -> std::unique_ptr<Conn> {
    auto c = DialTCP(Context::Background(), addr_);
    EXPECT_TRUE(c) << c.error().String();
    return c ? std::move(*c) : nullptr;
  };
  const Case cases[] = {
      {"bare TCP", tcp},
      {"ClientHello cut short",
       [&]() -> std::unique_ptr<Conn> {
         auto c = tcp();
         if (c) {
           EXPECT_FALSE(WriteAll(*c, {reinterpret_cast<const uint8_t*>(
                                          "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"),
                                      11}));
         }
         return c;
       }},
      {"TLS without the preface", [this] { return DialTLS(); }},
      {"quiet after the preface",
       [this]() -> std::unique_ptr<Conn> {
         auto c = DialTLS();
         std::string preface = ClientPreface();
         if (c) {
           EXPECT_FALSE(
               WriteAll(*c, {reinterpret_cast<const uint8_t*>(preface.data()), preface.size()}));
         }
         return c;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Conn>> held;
    for (size_t i = 0; i < 2 * kCap; i++) held.push_back(c.hold());
    for (int i = 0; i < 5; i++) {
      auto conn = DialTLS();
      ASSERT_TRUE(conn) << "call " << i;
      RawH2Client client(std::move(conn));
      int32_t id = client.Submit("/t.T/Echo", "hi", "");
      Error err = client.Run();
      ASSERT_FALSE(err) << "call " << i << ": " << err.String();
      EXPECT_EQ(client.Results().at(id).grpc_status, "0") << "call " << i;
    }
  }
}

// A flood of connections refused before the preface costs a few log lines a second, not one
// each; a later line says how many were left out.
TEST_F(ServerLimitsTest, RefusalsAreLoggedAtABoundedRate) {
  StartServer();
  auto refused_one = [this] {
    auto conn = DialTCP(Context::Background(), addr_);
    ASSERT_TRUE(conn) << conn.error().String();
    std::string hello = "GET / HTTP/1.1\r\n\r\n";
    ASSERT_FALSE(WriteAll(**conn, {reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}));
    ReadUntilClosed(**conn);
  };
  constexpr int kBurst = 200;
  for (int i = 0; i < kBurst; i++) refused_one();
  const bool reported = moxel::testing::WaitUntil(
      [&] {
        refused_one();
        return Log().find("unlogged-since-last") != std::string::npos;
      },
      60s, 50ms);
  EXPECT_TRUE(reported) << Log();
  std::string log = Log();
  int lines = 0;
  for (size_t at = 0; (at = log.find("connection refused", at)) != std::string::npos; at++) lines++;
  EXPECT_LT(lines, kBurst);
}

// Stop says GOAWAY, lets the call at work finish and sends its answer before it returns.
TEST_F(ServerLimitsTest, StopAnswersCallsInFlight) {
  hold_ = 2;
  StartServer();
  auto fc = DialH2();
  ASSERT_TRUE(fc);
  ASSERT_FALSE(fc->Send(
      EncodeFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, RequestBlock("/t.T/Hold"))));
  ASSERT_FALSE(
      fc->Send(EncodeFrame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, 1, wire::FrameMessage("x"))));
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 60s, [&] { return started_ == 1; }));
  }
  std::thread stopper([this] { server_->Stop(); });
  auto goaway = fc->Until([](const Frame& f) { return f.type == NGHTTP2_GOAWAY; }, 60s);
  {
    std::lock_guard lock(mu_);
    hold_ = 1;
    cv_.notify_all();
  }
  auto data =
      fc->Until([](const Frame& f) { return f.stream == 1 && f.type == NGHTTP2_DATA; }, 60s);
  stopper.join();
  ASSERT_TRUE(goaway) << "no GOAWAY: " << goaway.error().String();
  ASSERT_TRUE(data) << "no answer: " << data.error().String();
  EXPECT_EQ(data->payload, wire::FrameMessage("held"));
  EXPECT_EQ(commits_.load(), 1);
}

// Sends each stream's bytes in DATA frames taken in turn, as the server's flow-control windows
// allow, and notes what the server says about each stream meanwhile. A stream the server answers
// or resets gets no more data. `end` ends every stream with its last frame.
struct Uploads {
  std::map<int32_t, std::string> data;
  std::map<int32_t, Frame> answer;  // the first HEADERS the server sent on a stream
  std::set<int32_t> reset;
  int64_t conn_window = 65535;
  std::map<int32_t, int64_t> window;

  void Note(const Frame& f) {
    if (f.type == NGHTTP2_WINDOW_UPDATE && f.payload.size() == 4) {
      uint32_t inc =
          (uint32_t(uint8_t(f.payload[0])) << 24 | uint32_t(uint8_t(f.payload[1])) << 16 |
           uint32_t(uint8_t(f.payload[2])) << 8 | uint8_t(f.payload[3])) &
          0x7fffffff;
      (f.stream == 0 ? conn_window : window[f.stream]) += inc;
    }
    if (f.type == NGHTTP2_HEADERS && !answer.contains(f.stream)) answer[f.stream] = f;
    if (f.type == NGHTTP2_RST_STREAM) reset.insert(f.stream);
  }
};
void Upload(FrameConn& fc, Uploads& u, bool end) {
  std::map<int32_t, size_t> sent;
  for (const auto& [id, d] : u.data) u.window.emplace(id, 65535);
  for (;;) {
    bool pending = false, progressed = false;
    for (const auto& [id, d] : u.data) {
      if (sent[id] == d.size() || u.answer.contains(id) || u.reset.contains(id)) continue;
      pending = true;
      size_t n =
          std::min<int64_t>({16384, u.conn_window, u.window[id], int64_t(d.size() - sent[id])});
      if (n == 0) continue;
      bool last = end && sent[id] + n == d.size();
      ASSERT_FALSE(fc.Send(EncodeFrame(NGHTTP2_DATA, last ? NGHTTP2_FLAG_END_STREAM : 0, id,
                                       std::string_view(d).substr(sent[id], n))));
      sent[id] += n;
      u.conn_window -= n;
      u.window[id] -= n;
      progressed = true;
    }
    if (!pending) return;
    if (!progressed) {
      // Out of window: wait for the server to take what it has.
      auto f = fc.Until([](const Frame&) { return true; }, 30s);
      ASSERT_TRUE(f) << "the server stopped reading: " << f.error().String();
      u.Note(*f);
    }
  }
}

std::string Prefix(uint32_t n) {
  return {0, static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xff),
          static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
}

// What one connection may make the server hold for requests still arriving is bounded as a
// whole, not only per message: two messages at the limit are taken side by side, while streams
// that together go beyond the bound are refused, and the connection goes on.
TEST_F(ServerLimitsTest, RequestDataHeldPerConnectionIsBounded) {
  StartServer(120s, [](Server& server) {
    server.RegisterUnary("/t.T/Len", [](const Call&, std::string_view req) -> Result<std::string> {
      return std::to_string(req.size());
    });
  });
  const uint32_t limit = wire::kMaxReceiveMessage;
  {
    SCOPED_TRACE("two messages at the limit at once");
    auto fc = DialH2();
    ASSERT_TRUE(fc);
    Uploads u;
    for (int32_t id : {1, 3}) {
      ASSERT_FALSE(fc->Send(
          EncodeFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, id, RequestBlock("/t.T/Len"))));
      u.data[id] = Prefix(limit) + std::string(limit, 'm');
    }
    Upload(*fc, u, true);
    std::map<int32_t, std::string> answers;
    auto last = fc->Until(
        [&](const Frame& f) {
          if (f.type == NGHTTP2_DATA || f.type == NGHTTP2_RST_STREAM) answers[f.stream] = f.payload;
          return answers.size() == 2;
        },
        30s);
    ASSERT_TRUE(last) << last.error().String();
    for (int32_t id : {1, 3}) EXPECT_EQ(answers[id], wire::FrameMessage(std::to_string(limit)));
  }
  {
    SCOPED_TRACE("five half messages");
    auto fc = DialH2();
    ASSERT_TRUE(fc);
    Uploads u;
    for (int32_t id : {1, 3, 5, 7, 9}) {
      ASSERT_FALSE(fc->Send(
          EncodeFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, id, RequestBlock("/t.T/Len"))));
      u.data[id] = Prefix(limit) + std::string(limit / 2, 'm');
    }
    Upload(*fc, u, false);
    // The connection goes on; a refusal went out before the answer to a call made after.
    ASSERT_FALSE(fc->Send(
        EncodeFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 11, RequestBlock("/t.T/Echo"))));
    ASSERT_FALSE(
        fc->Send(EncodeFrame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, 11, wire::FrameMessage("hi"))));
    auto echo = fc->Until(
        [&u](const Frame& f) {
          u.Note(f);
          return f.stream == 11 && (f.type == NGHTTP2_DATA || f.type == NGHTTP2_RST_STREAM);
        },
        30s);
    ASSERT_TRUE(echo) << echo.error().String();
    EXPECT_EQ(echo->payload, wire::FrameMessage("hi"));
    int refused = 0;
    for (const auto& [id, f] : u.answer) refused += (f.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    EXPECT_GE(refused, 1);
  }
}

}  // namespace
}  // namespace moxel::rpc
