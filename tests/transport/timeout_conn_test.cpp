#include "transport/timeout_conn.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace moxel::transport {
namespace {

using namespace std::chrono_literals;

// Each read gets a fresh limit: a peer that keeps talking, however slowly overall, is served;
// one that falls silent for longer than the limit fails the pending read.
TEST(TimeoutConnTest, EveryReadHasItsOwnLimit) {
  auto lis = rpc::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(lis);
  std::unique_ptr<rpc::Conn> peer;
  std::thread t([&] {
    auto c = (*lis)->Accept();
    ASSERT_TRUE(c);
    peer = std::move(*c);
    for (int i = 0; i < 4; i++) {
      std::this_thread::sleep_for(300ms);
      uint8_t b = static_cast<uint8_t>(i);
      ASSERT_FALSE(rpc::WriteAll(*peer, {&b, 1}));
    }
  });
  auto raw = rpc::DialTCP(Context::Background(), (*lis)->Addr());
  ASSERT_TRUE(raw);
  timeoutConn conn(std::move(*raw), 1s);
  uint8_t buf[1];
  for (int i = 0; i < 4; i++) {
    auto n = conn.Read(buf);
    ASSERT_TRUE(n) << n.error().String();
    EXPECT_EQ(buf[0], i);
  }
  t.join();
  auto n = conn.Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), rpc::ErrIOTimeout));
  EXPECT_TRUE(n.error().Temporary());
  EXPECT_NE(n.error().String().find(": i/o timeout"), std::string::npos);
}

// A deadline that the caller sets is not pushed back by the per-read and per-write limit: a
// connection whose every read and write may take 20 s still ends where its user said.
TEST(TimeoutConnTest, TheCallersDeadlineStaysInForce) {
  auto lis = rpc::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(lis);
  auto raw = rpc::DialTCP(Context::Background(), (*lis)->Addr());
  ASSERT_TRUE(raw);
  auto peer = (*lis)->Accept();  // never reads, never writes
  ASSERT_TRUE(peer);
  timeoutConn conn(std::move(*raw), 20s);

  struct Case {
    const char* name;
    std::function<Error()> set;
    std::function<Error()> op;
  } cases[] = {
      {"read", [&] { return conn.SetReadDeadline(rpc::Clock::now() + 200ms); },
       [&] {
         uint8_t buf[1];
         auto n = conn.Read(buf);
         return n ? Error() : n.error();
       }},
      {"write", [&] { return conn.SetWriteDeadline(rpc::Clock::now() + 200ms); },
       [&] {
         // More than the socket buffers take: the write has to wait for a peer that never reads.
         std::vector<uint8_t> data(64 << 20);
         return rpc::WriteAll(conn, data);
       }},
      {"both", [&] { return conn.SetDeadline(rpc::Clock::now() + 200ms); },
       [&] {
         uint8_t buf[1];
         auto n = conn.Read(buf);
         return n ? Error() : n.error();
       }},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.set());
    auto done = std::async(std::launch::async, c.op);
    // Far less than the 20 s limit, far more than the 200 ms deadline.
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << c.name;
    Error err = done.get();
    EXPECT_TRUE(Is(err, rpc::ErrIOTimeout)) << c.name << ": " << err.String();
  }
  // Clearing the deadline brings back the per-read limit alone.
  ASSERT_FALSE(conn.SetDeadline(std::nullopt));
  (*peer)->Close();
  uint8_t buf[1];
  auto n = conn.Read(buf);
  EXPECT_TRUE(!n && Is(n.error(), rpc::ErrEOF)) << (n ? "read a byte" : n.error().String());
}

}  // namespace
}  // namespace moxel::transport
