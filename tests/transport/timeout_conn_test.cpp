#include "transport/timeout_conn.h"

#include <gtest/gtest.h>

#include <thread>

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
      std::this_thread::sleep_for(150ms);
      uint8_t b = static_cast<uint8_t>(i);
      ASSERT_FALSE(rpc::WriteAll(*peer, {&b, 1}));
    }
  });
  auto raw = rpc::DialTCP(Context::Background(), (*lis)->Addr());
  ASSERT_TRUE(raw);
  timeoutConn conn(std::move(*raw), 400ms);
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

}  // namespace
}  // namespace moxel::transport
