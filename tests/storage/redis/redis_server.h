// A redis-server of its own for a test: started on a free loopback port (IPv4, or ::1 when
// asked) in a temporary directory, stopped (and its directory removed) when the object goes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace moxel::testing {

class RedisServer {
 public:
  explicit RedisServer(std::string password = "", bool ipv6 = false)
      : password_(std::move(password)), ipv6_(ipv6) {
    port_ = FreePort();
    Start();
  }
  ~RedisServer() { Stop(); }

  int port() const { return port_; }
  std::string address() const { return (ipv6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port_); }
  bool running() const { return server_.running(); }

  // Starts the server again on the same port after Stop.
  void Start() {
    std::vector<std::string> args = {
        "redis-server", "--port",    std::to_string(port_), "--bind", ipv6_ ? "::1" : "127.0.0.1",
        "--save",       "",          "--appendonly",        "no",     "--dir",
        dir_,           "--logfile", dir_ + "/redis.log"};
    if (!password_.empty()) {
      args.push_back("--requirepass");
      args.push_back(password_);
    }
    if (!server_.Start(args, false)) return;
    // Ready once the port accepts connections.
    WaitUntil([this] { return Accepts(); }, std::chrono::seconds(30),
              std::chrono::milliseconds(10));
  }

  void Stop() {
    if (!server_.running()) return;
    server_.Signal(SIGCONT);
    server_.Signal(SIGTERM);
    server_.Wait();
  }
  // Freezes the server: connections stay open but nothing is answered.
  void Pause() { server_.Signal(SIGSTOP); }
  void Resume() { server_.Signal(SIGCONT); }

 private:
  // The loopback address of the server's family with port.
  sockaddr_storage Loopback(int port) const {
    sockaddr_storage ss{};
    if (ipv6_) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(static_cast<uint16_t>(port));
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->sin_port = htons(static_cast<uint16_t>(port));
    }
    return ss;
  }
  int FreePort() const {
    int fd = socket(ipv6_ ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage addr = Loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ipv6_ ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                 : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  }
  bool Accepts() const {
    int fd = socket(ipv6_ ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage addr = Loopback(port_);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
  }

  std::string password_;
  bool ipv6_ = false;
  moxel::testing::TempDir tmp_{"moxel-redis"};
  std::string dir_ = tmp_.path().string();
  int port_ = 0;
  Child server_;
};

}  // namespace moxel::testing
