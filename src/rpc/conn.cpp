/*
 * Opens, accepts and drives TCP streams on non-blocking sockets, each connection paired with an
 * eventfd that lets another thread wake a waiting one. DialTCP and Listener::Accept end by handing
 * a connected socket and its wake descriptor to a TCPConn. Read and Write try the system call
 * first, and only when it would block do they wait in WaitFd for readiness, a wake-up or the
 * deadline, then try again. A waker sets its atomic flag before it raises the counter, because the
 * woken loop learns the reason from the flags alone.
 */
#include "rpc/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/address.h"

namespace moxel::rpc {
namespace {

// The port is stored in network byte order: the bytes 0x1F 0x90 become 8080 through ntohs. IPv6
// hosts get brackets so that their own colons stay apart from the one before the port.
std::string SockAddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return Format("%s:%d", host, port);
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    return Format("[%s]:%d", host, port);
  }
  return "?";
}

std::string LocalText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return SockAddrText(ss);
}

std::string PeerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return SockAddrText(ss);
}

// strerror's text in the lower case that network messages use ("connection refused").
std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Errors that a retry may cure, as a dialler counts them.
bool TemporaryErrno(int e) {
  // ECONNREFUSED is not in the list, so DialContext gives up on a refused connection at once when
  // fail_on_non_temp_dial_error is set.
  return e == ETIMEDOUT || e == EAGAIN || e == EINTR || e == ECONNRESET || e == ECONNABORTED ||
         e == EMFILE || e == ENFILE || e == ENOBUFS;
}

// Waits for fd to be ready for `events` or for the wake fd to signal. Returns 1 when fd is
// ready, 0 when woken, -1 on time-out.
int WaitFd(int fd, short events, int wake_fd, Deadline deadline) {
  for (;;) {
    // The time left is worked out again on each pass, so signals cannot stretch the wait. With 1.5
    // s left, ns is 1500000000, giving tv_sec 1 and tv_nsec 500000000. Without a deadline tsp
    // stays null and ppoll waits without limit.
    timespec ts{};
    timespec* tsp = nullptr;
    if (deadline) {
      auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) return -1;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = static_cast<time_t>(ns / 1000000000);
      ts.tv_nsec = static_cast<long>(ns % 1000000000);
      tsp = &ts;
    }
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    int n = ppoll(fds, 2, tsp, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 1;  // let the caller's syscall report the problem
    }
    if (n == 0) continue;  // the deadline check above decides
    // A wake-up wins when both descriptors are ready. A wake_fd of -1 is ignored by ppoll, which
    // leaves only fd and the deadline to end the wait.
    if (wake_fd >= 0 && fds[1].revents != 0) return 0;
    return 1;
  }
}

// Owns both descriptors. They stay open until the destructor, so the object must outlive every
// Read and Write still running in another thread.
class TCPConn final : public Conn {
 public:
  TCPConn(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {
    // Both addresses are kept as text now, since getpeername fails once the socket is no longer
    // connected and error messages still need them.
    local_ = LocalText(fd_);
    remote_ = PeerText(fd_);
  }
  ~TCPConn() override {
    ::close(fd_);
    ::close(wake_fd_);
  }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    // recv with a zero length would return 0, which the code below takes for the end of the
    // stream.
    if (buf.empty()) return 0;
    for (;;) {
      if (closed_) return Fail(OpError("read", ErrClosed.Msg("")));
      if (interrupted_) return Fail(Interrupted("read"));
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return Fail(ErrEOF.Msg(""));
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(ErrnoError("read", errno));
      // The deadline counts only when recv has nothing to give: bytes that have already arrived
      // are returned even after it has passed.
      int w = WaitFd(fd_, POLLIN, wake_fd_, ReadDeadline());
      if (w < 0) return Fail(Timeout("read"));
      if (w == 0) DrainWake();
    }
  }

  Result<size_t> Write(std::span<const uint8_t> data) override {
    if (data.empty()) return 0;
    for (;;) {
      if (closed_) return Fail(OpError("write", ErrClosed.Msg("")));
      // May take only part of the data; WriteAll loops over the rest. Without MSG_NOSIGNAL,
      // writing to a connection the peer has closed would raise SIGPIPE, which by default ends the
      // process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(ErrnoError("write", errno));
      // An interrupt keeps the wake counter raised; writes must not spin on it. Close still
      // ends the wait, because shutdown() makes the socket report an error.
      int w = WaitFd(fd_, POLLOUT, interrupted_ ? -1 : wake_fd_, WriteDeadline());
      if (w < 0) return Fail(Timeout("write"));
      if (w == 0) DrainWake();
    }
  }

  Error Close() override {
    // Only the first call shuts the socket down. The flag is set before the wake-up, so a woken
    // Read or Write finds it at the top of its loop.
    if (closed_.exchange(true)) return {};
    ::shutdown(fd_, SHUT_RDWR);
    Wake();
    return {};
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

  // A wait already in progress keeps the deadline it started with; a new value applies from the
  // next wait on. SetInterrupted is the way to end a running read early.
  Error SetDeadline(Deadline d) override {
    std::lock_guard lock(mu_);
    read_deadline_ = d;
    write_deadline_ = d;
    return {};
  }
  Error SetReadDeadline(Deadline d) override {
    std::lock_guard lock(mu_);
    read_deadline_ = d;
    return {};
  }
  Error SetWriteDeadline(Deadline d) override {
    std::lock_guard lock(mu_);
    write_deadline_ = d;
    return {};
  }

  // Clearing the flag leaves the counter raised. The next wait then returns 0 at once, DrainWake
  // empties the counter and the loop simply tries again.
  void SetInterrupted(bool on) override {
    interrupted_ = on;
    if (on) Wake();
  }

 private:
  Deadline ReadDeadline() {
    std::lock_guard lock(mu_);
    return read_deadline_;
  }
  Deadline WriteDeadline() {
    std::lock_guard lock(mu_);
    return write_deadline_;
  }
  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_fd_, &one, sizeof one);
  }
  // The wake counter is drained only when no interrupt or close is pending, so that a wake-up
  // meant for the other direction is not lost.
  void DrainWake() {
    if (interrupted_ || closed_) return;
    uint64_t v;
    [[maybe_unused]] ssize_t r = ::read(wake_fd_, &v, sizeof v);
  }
  Error OpError(std::string_view op, const Error& cause) {
    return Error::New("%s tcp %s->%s: %s", op, local_, remote_, cause);
  }
  Error ErrnoError(std::string_view op, int e) {
    return OpError(op, Error::Msg(ErrnoText(e))).WithTemporary(TemporaryErrno(e));
  }
  Error Timeout(std::string_view op) {
    return ErrIOTimeout.Wrap(OpError(op, Error::Msg("i/o timeout"))).WithTemporary(true);
  }
  // Invoke looks for ErrInterrupted to tell a cancelled call from a broken connection. Only Read
  // returns it, so an interrupt never cuts a write short in the middle of a frame.
  Error Interrupted(std::string_view op) {
    return ErrInterrupted.Wrap(OpError(op, Error::Msg("interrupted"))).WithTemporary(true);
  }

  int fd_;
  int wake_fd_;
  std::string local_, remote_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> interrupted_{false};
  // Guards the two deadlines, which one thread may set while another reads them; the flags above
  // are atomic instead.
  std::mutex mu_;
  Deadline read_deadline_, write_deadline_;
};

// The counter adds up wake-ups and one read clears them: after three writes of 1 it holds 3, then
// 0. Being non-blocking, a read of an empty counter returns at once instead of hanging.
int NewWakeFd() { return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

Result<addrinfo*> Resolve(std::string_view address, bool passive) {
  // The splitter refuses numeric ports out of range: the resolver would take them modulo 65536
  // and reach a different port.
  auto hp = moxel::SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  // A null host means the wildcard address when passive is set and the loopback address otherwise.
  const char* host = hp->host.empty() ? nullptr : hp->host.c_str();
  int rc = getaddrinfo(host, hp->port.c_str(), &hints, &res);
  if (rc != 0) {
    return Fail(
        Error::New("lookup %s: %s", hp->host, gai_strerror(rc)).WithTemporary(rc == EAI_AGAIN));
  }
  // The caller owns the list and must release it with freeaddrinfo.
  return res;
}

}  // namespace

// With 10 bytes to send and a Write that takes 4, the next round sends the remaining 6. After an
// error, part of the data may already have gone out.
Error WriteAll(Conn& conn, std::span<const uint8_t> data) {
  while (!data.empty()) {
    auto n = conn.Write(data);
    if (!n) return n.error();
    data = data.subspan(*n);
  }
  return {};
}

Result<std::unique_ptr<Conn>> DialTCP(const Context& ctx, std::string_view address) {
  if (auto err = ctx.Err()) return Fail(err);
  auto res = Resolve(address, false);
  if (!res) return Fail(Error::New("dial tcp %s: %s", address, res.error()));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(*res, freeaddrinfo);

  // Addresses are tried in the resolver's order and the first that connects wins. If none does,
  // the caller sees the error of the last one tried.
  Error last;
  for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Error::New("dial tcp %s: socket: %s", address, ErrnoText(errno));
      continue;
    }
    int wake = NewWakeFd();
    if (wake < 0) {
      int e = errno;
      last = Error::New("dial tcp %s: eventfd: %s", address, ErrnoText(e))
                 .WithTemporary(TemporaryErrno(e));
      ::close(fd);
      continue;
    }
    // The callback holds the bare descriptor number, so each path below removes it before wake is
    // closed or passed on.
    auto token = ctx.OnDone([wake] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t r = ::write(wake, &one, sizeof one);
    });
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      int w = WaitFd(fd, POLLOUT, wake, ctx.Deadline());
      if (w <= 0) {
        ctx.RemoveCallback(token);
        ::close(fd);
        ::close(wake);
        // WaitFd may see the deadline pass a moment before the context reports it, so the error is
        // supplied here in that case.
        if (auto cerr = ctx.Err()) return Fail(cerr);
        return Fail(ErrDeadlineExceeded.Msg(""));
      }
      // A socket turns writable when its connect fails, too. SO_ERROR replaces EINPROGRESS in err
      // with the real result: 0 for success or, for example, ECONNREFUSED.
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
    ctx.RemoveCallback(token);
    if (err != 0) {
      ::close(fd);
      ::close(wake);
      last = Error::New("dial tcp %s: connect: %s", address, ErrnoText(err))
                 .WithTemporary(TemporaryErrno(err));
      continue;
    }
    int one = 1;
    // Sends small writes at once instead of holding them back until earlier data is acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Drain a wake-up that the context may have sent after the connect finished.
    uint64_t v;
    [[maybe_unused]] ssize_t r = ::read(wake, &v, sizeof v);
    return std::unique_ptr<Conn>(new TCPConn(fd, wake));
  }
  return Fail(last);
}

Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view address) {
  auto res = Resolve(address, true);
  if (!res) return Fail(Error::New("listen tcp %s: %s", address, res.error()));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(*res, freeaddrinfo);
  Error last;
  for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    // Lets a restarted server bind its port while connections of the previous run are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
      last = Error::New("listen tcp %s: %s", address, ErrnoText(errno));
      ::close(fd);
      continue;
    }
    return std::unique_ptr<Listener>(new Listener(fd, NewWakeFd()));
  }
  // No error has been recorded if a socket could not even be created for any of the addresses.
  if (!last) last = Error::New("listen tcp %s: no usable address", address);
  return Fail(last);
}

Listener::~Listener() {
  ::close(fd_);
  ::close(wake_fd_);
}

Result<std::unique_ptr<Conn>> Listener::Accept() {
  for (;;) {
    // Linux does not pass the listener's non-blocking mode on to accepted sockets, so the flags
    // are given again here.
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      // Without its wake-up descriptor a connection could never be interrupted, and an answer
      // made for it would never be sent: close it before anything is read.
      int wake = NewWakeFd();
      if (wake < 0) {
        int e = errno;
        ::close(fd);
        return Fail(Error::New("accept tcp %s: eventfd: %s", Addr(), ErrnoText(e)));
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return std::unique_ptr<Conn>(new TCPConn(fd, wake));
    }
    // ECONNABORTED means that one client left before it was accepted; the listener itself can go
    // on.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Fail(Error::New("accept tcp %s: %s", Addr(), ErrnoText(errno)));
    }
    // Nothing drains this counter, so once Close has raised it, every Accept that finds no queued
    // connection returns ErrClosed.
    if (WaitFd(fd_, POLLIN, wake_fd_, std::nullopt) == 0) return Fail(ErrClosed.Msg(""));
  }
}

// Only wakes Accept. The listening socket stays open until the destructor, and connections already
// queued are still handed out first.
void Listener::Close() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t r = ::write(wake_fd_, &one, sizeof one);
}

std::string Listener::Addr() const { return LocalText(fd_); }

int Listener::Port() const {
  // Asks the kernel rather than the address given to Listen, so a listener bound to port 0 reports
  // the port it was really assigned. A failure gives 0.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

}  // namespace moxel::rpc
