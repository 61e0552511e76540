/*
 * Tests the client transport over loopback TCP, either against a TLS server that Serve starts or
 * against a SilentPeer that never answers the handshake. The fixture makes new identities for both
 * sides and the client's TLS options; a test that needs a server calls Serve first, which also
 * fills addr_. Recorders write to a log in the test, which shows which observers heard of a dial
 * and in what order. The cases cover successful dials, a wrong or missing ID or address, the dial
 * and request timeouts, cancellation, and the adding of observers.
 */
#include "transport/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "metrics/trace.h"
#include "rpc/server.h"
#include "tlsopts/test_pki.h"

namespace moxel::transport {
namespace {

using namespace std::chrono_literals;

// Records what it hears, tagged with its name.
struct Recorder : Observer {
  Recorder(std::string name, std::vector<std::string>* log) : name(std::move(name)), log(log) {}
  void ConnSuccess(const Context&, const node::Node&) override { log->push_back(name + " ok"); }
  void ConnFailure(const Context&, const node::Node&, const Error&) override {
    log->push_back(name + " fail");
  }
  std::string name;
  // Borrowed: the tests declare the vector before the transport, so that it outlives the
  // recorders.
  std::vector<std::string>* log;
};

// A peer that accepts one TCP connection and then says nothing, not even a TLS handshake.
struct SilentPeer {
  // The thread uses lis and held as soon as it starts, so both are declared, and thus initialised,
  // before it.
  Result<std::unique_ptr<rpc::Listener>> lis = rpc::Listener::Listen("127.0.0.1:0");
  std::unique_ptr<rpc::Conn> held;
  std::thread accepter{[this] {
    if (!lis) return;
    // Keeping the connection holds it open; dropped, it would show the client a closed connection
    // instead of silence.
    if (auto c = (*lis)->Accept()) held = std::move(*c);
  }};
  // The join waits for Accept to return, so a test with a listening SilentPeer has to connect to
  // it or it hangs here.
  ~SilentPeer() { accepter.join(); }
};

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_id_ = std::make_shared<identity::FullIdentity>(nettest::NewNode());
    client_id_ = std::make_shared<identity::FullIdentity>(nettest::NewNode());
    auto opts = tlsopts::NewOptions(client_id_, nettest::PlainConfig());
    ASSERT_TRUE(opts) << opts.error().String();
    client_opts_ = *opts;
  }
  void TearDown() override {
    // Tests that never call Serve have no server to stop.
    if (server_) server_->Stop();
  }

  void Serve() {
    auto opts = tlsopts::NewOptions(server_id_, nettest::PlainConfig());
    ASSERT_TRUE(opts);
    rpc::TLSConfig cfg = (*opts)->ServerTLSConfig();
    // Count the handshakes that reach the server's checks.
    auto inner = cfg.verify_peer;
    // The wrapper calls the copy taken above, since cfg.verify_peer is now the wrapper itself. The
    // real check still decides the result.
    cfg.verify_peer = [this, inner](const rpc::RawCerts& raw) {
      handshakes_++;
      return inner(raw);
    };
    auto creds = rpc::NewTLS(cfg);
    ASSERT_TRUE(creds);
    server_ = std::make_unique<rpc::Server>(*creds);
    server_->RegisterUnary("/t.T/Ping",
                           [](const rpc::Call&, std::string_view) -> Result<std::string> {
                             return std::string("pong");
                           });
    // Answers late whatever the call's deadline says, so that only the client can end the call.
    server_->RegisterUnary("/t.T/Deaf",
                           [](const rpc::Call&, std::string_view) -> Result<std::string> {
                             // Two seconds outlast the 1 s request timeout that the stalled-call
                             // test sets.
                             std::this_thread::sleep_for(2s);
                             return std::string("late");
                           });
    server_->RegisterUnary("/t.T/Stall",
                           [](const rpc::Call& call, std::string_view) -> Result<std::string> {
                             call.ctx.Wait(3s);
                             return std::string("late");
                           });
    auto lis = rpc::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(lis);
    // Port 0 makes the system pick a free port, so the address comes from the listener, and it is
    // read before the listener moves into the server.
    addr_ = (*lis)->Addr();
    server_->Start(std::move(*lis));
  }

  node::Node Node(const nodeid::NodeID& id, const std::string& addr) {
    node::Node n;
    // The id field takes the raw bytes of the ID, not its text form.
    n.set_id(std::string(id.Array().begin(), id.Array().end()));
    n.mutable_address()->set_address(addr);
    return n;
  }

  std::shared_ptr<identity::FullIdentity> server_id_, client_id_;
  std::shared_ptr<tlsopts::Options> client_opts_;
  std::unique_ptr<rpc::Server> server_;
  std::string addr_;
  std::atomic<int> handshakes_{0};
};

TEST_F(TransportTest, DialsByAddressAndNode) {
  Serve();
  std::vector<std::string> log;
  auto tc = NewClient(client_opts_)->WithObservers({std::make_shared<Recorder>("A", &log)});
  EXPECT_EQ(tc->Identity(), client_id_);

  auto conn = tc->DialAddress(Context::Background(), addr_);
  ASSERT_TRUE(conn) << conn.error().String();
  EXPECT_EQ(*(*conn)->Invoke(Context::Background(), "/t.T/Ping", ""), "pong");
  EXPECT_TRUE(log.empty()) << "address dials alert no observer";

  // Tracing starts after the address dial, so the spans looked up below come from the node dial
  // and the identity fetch.
  metrics::StartTrace();
  auto by_node = tc->DialNode(Context::Background(), Node(server_id_->ID, addr_));
  ASSERT_TRUE(by_node) << by_node.error().String();
  EXPECT_EQ(*(*by_node)->Invoke(Context::Background(), "/t.T/Ping", ""), "pong");
  // The single entry belongs to DialNode, as the log was still empty after DialAddress.
  EXPECT_EQ(log, std::vector<std::string>{"A ok"});

  auto peer = tc->FetchPeerIdentity(Context::Background(), Node(server_id_->ID, addr_));
  ASSERT_TRUE(peer) << peer.error().String();
  EXPECT_EQ(peer->ID, server_id_->ID);
  EXPECT_EQ(peer->Leaf, server_id_->Leaf);
  metrics::StopTrace();

  // Both runs carry the peer in their tag: "node: " and the ID's first 8 characters.
  std::map<std::string, std::string> tags;
  // Keyed by span name: of several spans with one name, the last one's tag stays.
  for (const metrics::Span& sp : metrics::TraceSpans()) tags[sp.name] = sp.tag;
  std::string tag = "node: " + server_id_->ID.String().substr(0, 8);
  // A span that was not recorded reads as an empty tag here, so the check fails instead of
  // crashing.
  EXPECT_EQ(tags["DialNode"], tag);
  EXPECT_EQ(tags["FetchPeerIdentity"], tag);
}

TEST_F(TransportTest, WrongNodeIDFailsAtOnce) {
  Serve();
  std::vector<std::string> log;
  auto tc = NewClient(client_opts_)->WithObservers({std::make_shared<Recorder>("A", &log)});
  // With a 20-second dial limit, a retried dial would end with a deadline error instead.
  for (auto fetch : {false, true}) {
    // The client's own ID is well formed but is not the one the server at addr_ proves, so only
    // the comparison of IDs can fail.
    Error err =
        fetch ? tc->FetchPeerIdentity(Context::Background(), Node(client_id_->ID, addr_)).error()
              : tc->DialNode(Context::Background(), Node(client_id_->ID, addr_)).error();
    EXPECT_TRUE(Is(err, ErrTransport));
    EXPECT_TRUE(err.String().starts_with("transport error: "));
    EXPECT_NE(err.String().find("peer ID did not match requested ID"), std::string::npos)
        << err.String();
  }
  // One failure from DialNode and one from FetchPeerIdentity: a refused ID is reported to the
  // observers once per call.
  EXPECT_EQ(log, (std::vector<std::string>{"A fail", "A fail"}));
  // The client refused each server after its first handshake; the server saw no second try.
  EXPECT_LE(handshakes_, 2);
}

TEST_F(TransportTest, AddressAndIDErrors) {
  std::vector<std::string> log;
  auto tc = NewClient(client_opts_)->WithObservers({std::make_shared<Recorder>("A", &log)});
  node::Node no_addr;
  // An ID of full length, so that the address is all that is missing.
  no_addr.set_id(std::string(32, '\x01'));
  EXPECT_EQ(tc->DialNode(Context::Background(), no_addr).error().String(),
            "transport error: no address");
  EXPECT_EQ(tc->FetchPeerIdentity(Context::Background(), no_addr).error().String(),
            "transport error: no address");
  // Now the address is there and the ID is a default one. This error comes from the TLS options
  // and carries no "transport error: " prefix.
  auto zero = tc->DialNode(Context::Background(), Node(nodeid::NodeID(), "127.0.0.1:1"));
  EXPECT_EQ(zero.error().String(), "tlsopts error: no ID specified for DialOption");
  // None of the three refusals above counts as a failed connection for the observers.
  EXPECT_TRUE(log.empty());
}

TEST_F(TransportTest, SilentPeerFailsAtTheDialTimeout) {
  SilentPeer peer;
  ASSERT_TRUE(peer.lis);
  std::vector<std::string> log;
  // With 20 s for requests, the 300 ms dial limit is the one that runs out first.
  auto tc = NewClientWithTimeouts(client_opts_, {.Request = 20s, .Dial = 300ms})
                ->WithObservers({std::make_shared<Recorder>("A", &log)});
  auto conn = tc->DialNode(Context::Background(), Node(server_id_->ID, (*peer.lis)->Addr()));
  ASSERT_FALSE(conn);
  EXPECT_TRUE(Is(conn.error(), ErrTransport));
  // The deadline error has to stay recognisable inside the transport error, so both checks look at
  // the same error.
  EXPECT_TRUE(Is(conn.error(), ErrDeadlineExceeded)) << conn.error().String();
  EXPECT_EQ(log, std::vector<std::string>{"A fail"});
}

TEST_F(TransportTest, StalledCallFailsAtTheRequestTimeout) {
  Serve();
  // A Dial of 0s must not expire at once: the dial below has to succeed with it.
  auto tc = NewClientWithTimeouts(client_opts_, {.Request = 1s, .Dial = 0s});
  auto conn = tc->DialAddress(Context::Background(), addr_);
  ASSERT_TRUE(conn) << conn.error().String();
  // The call itself has no deadline; the request timeout ends it: the silent connection's
  // pending read would fail then, and the call as a whole is limited to the same time.
  auto resp = (*conn)->Invoke(Context::Background(), "/t.T/Deaf", "");
  // The handler would answer after 2 s, so a response here would mean that the 1 s limit was not
  // applied.
  ASSERT_FALSE(resp);
  EXPECT_EQ(rpc::CodeOf(resp.error()), rpc::Code::kDeadlineExceeded) << resp.error().String();
  EXPECT_NE(resp.error().String().find("no answer within 1s"), std::string::npos)
      << resp.error().String();
}

TEST_F(TransportTest, CancelledCallerGetsThePlainError) {
  SilentPeer peer;
  ASSERT_TRUE(peer.lis);
  std::vector<std::string> log;
  auto tc = NewClient(client_opts_)->WithObservers({std::make_shared<Recorder>("A", &log)});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancels after 100 ms, while the dial is still waiting for the silent peer's side of the
  // handshake.
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto conn = tc->DialNode(ctx, Node(server_id_->ID, (*peer.lis)->Addr()));
  // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(conn);
  // The whole text is compared, so a "transport error: " prefix would fail the test.
  EXPECT_EQ(conn.error().String(), "context canceled");
  // Unlike a dial timeout, a cancellation by the caller is not reported as a failure of the node.
  EXPECT_TRUE(log.empty());
}

TEST_F(TransportTest, WithObserversMakesANewTransport) {
  std::vector<std::string> log;
  auto a = NewClient(client_opts_)->WithObservers({std::make_shared<Recorder>("A", &log)});
  // The null observer in the middle must be skipped without losing C behind it.
  auto ab = a->WithObservers(
      {std::make_shared<Recorder>("B", &log), nullptr, std::make_shared<Recorder>("C", &log)});
  // An empty node is enough, because Recorder ignores what it is passed.
  node::Node n;
  ab->AlertSuccess(Context::Background(), n);
  a->AlertFail(Context::Background(), n, Error::Msg("x"));
  // ab alerts A before its own B and C, and the later failure on a reaches A alone: making ab left
  // a's observers as they were.
  EXPECT_EQ(log, (std::vector<std::string>{"A ok", "B ok", "C ok", "A fail"}));
}

}  // namespace
}  // namespace moxel::transport
