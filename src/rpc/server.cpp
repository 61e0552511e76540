#include "rpc/server.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "rpc/h2.h"
#include "rpc/wire.h"

namespace moxel::rpc {

struct Server::ConnState {
  // The accepted stream, shared so that Stop can close it whatever stage the connection's
  // thread is in.
  std::shared_ptr<Conn> raw;
  std::thread thread;
};

namespace {

// Lends a shared stream to code that takes ownership of a Conn.
class SharedConn final : public Conn {
 public:
  explicit SharedConn(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return c_->Read(buf); }
  Result<size_t> Write(std::span<const uint8_t> data) override { return c_->Write(data); }
  Error Close() override { return c_->Close(); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetDeadline(Deadline d) override { return c_->SetDeadline(d); }
  Error SetReadDeadline(Deadline d) override { return c_->SetReadDeadline(d); }
  Error SetWriteDeadline(Deadline d) override { return c_->SetWriteDeadline(d); }
  void SetInterrupted(bool on) override { c_->SetInterrupted(on); }

 private:
  std::shared_ptr<Conn> c_;
};

struct ServerStream {
  // When the request began to arrive: its grpc-timeout counts from then.
  Context::Clock::time_point arrived = Context::Clock::now();
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool too_large = false;
  std::string response;  // framed
  size_t sent = 0;
  std::vector<std::pair<std::string, std::string>> trailers;
};

// A handler at work on a thread of its own. The thread sets result, then posts the stream's id
// to the session's finished queue and interrupts the connection's read, so that the
// connection's thread, which alone touches the HTTP/2 session and the TLS stream, sends it.
struct RunningCall {
  std::function<void()> cancel;
  std::thread thread;
  std::optional<Result<std::string>> result;
};

struct ServerSession {
  nghttp2_session* h2 = nullptr;
  Conn* conn = nullptr;
  std::map<int32_t, std::unique_ptr<ServerStream>> streams;
  std::deque<int32_t> ready;  // requests complete and waiting for their handler
  std::map<int32_t, std::unique_ptr<RunningCall>> running;
  std::mutex finished_mu;
  std::deque<int32_t> finished;  // calls whose handler has returned; guarded by finished_mu

  ~ServerSession() {
    if (h2 != nullptr) nghttp2_session_del(h2);
  }
  static ServerSession* From(void* p) { return static_cast<ServerSession*>(p); }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      From(ud)->streams[frame->hd.stream_id] = std::make_unique<ServerStream>();
    }
    return 0;
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    auto* s = From(ud);
    auto it = s->streams.find(frame->hd.stream_id);
    if (it == s->streams.end() || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    it->second->headers.emplace_back(std::string(reinterpret_cast<const char*>(name), namelen),
                                     std::string(reinterpret_cast<const char*>(value), valuelen));
    return 0;
  }
  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* ud) {
    auto* s = From(ud);
    auto it = s->streams.find(id);
    if (it == s->streams.end()) return 0;
    auto& st = *it->second;
    if (st.body.size() + len > wire::kMaxReceiveMessage + 5) {
      st.too_large = true;
      return 0;
    }
    st.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    auto* s = From(ud);
    bool request_end = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                       (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (request_end && s->streams.contains(frame->hd.stream_id)) {
      s->ready.push_back(frame->hd.stream_id);
    }
    return 0;
  }
  // A stream closes once answered, or when the client resets it (a cancelled or expired call)
  // or the connection ends: a handler still at work on it is told through its context.
  static int OnClose(nghttp2_session*, int32_t id, uint32_t, void* ud) {
    auto* s = From(ud);
    s->streams.erase(id);
    if (auto it = s->running.find(id); it != s->running.end()) it->second->cancel();
    return 0;
  }
  static ssize_t ReadResponse(nghttp2_session* h2, int32_t id, uint8_t* buf, size_t len,
                              uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* st = static_cast<ServerStream*>(source->ptr);
    size_t n = std::min(len, st->response.size() - st->sent);
    std::copy_n(st->response.data() + st->sent, n, buf);
    st->sent += n;
    if (st->sent == st->response.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
      std::vector<nghttp2_nv> nva;
      for (const auto& [k, v] : st->trailers) nva.push_back(NV(k, v));
      nghttp2_submit_trailer(h2, id, nva.data(), nva.size());
    }
    return static_cast<ssize_t>(n);
  }

  static nghttp2_nv NV(const std::string& name, const std::string& value) {
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
  }

  Error Init() {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnClose);
    int rc = nghttp2_session_server_new(&h2, cb, this);
    nghttp2_session_callbacks_del(cb);
    if (rc != 0) return Error::New("http2: %s", nghttp2_strerror(rc));
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    nghttp2_submit_settings(h2, NGHTTP2_FLAG_NONE, settings, 1);
    return {};
  }

  Error Flush() { return FlushSession(h2, *conn); }

  // Sends a trailers-only answer (or a bare HTTP status when http_status is not 200).
  void Reject(int32_t id, int http_status, Code code, const std::string& desc) {
    std::vector<std::pair<std::string, std::string>> h = {{":status", std::to_string(http_status)}};
    if (http_status == 200) {
      h.emplace_back("content-type", "application/grpc");
      h.emplace_back("grpc-status", std::to_string(static_cast<int>(code)));
      h.emplace_back("grpc-message", wire::EncodeMessage(desc));
    }
    std::vector<nghttp2_nv> nva;
    for (const auto& [k, v] : h) nva.push_back(NV(k, v));
    nghttp2_submit_response(h2, id, nva.data(), nva.size(), nullptr);
  }

  void Respond(int32_t id, ServerStream& st, Result<std::string> result) {
    if (!result) {
      Error err = result.error();
      Code code = CodeOf(err);
      if (code == Code::kOK) code = Code::kUnknown;
      Reject(id, 200, code, DescOf(err));
      return;
    }
    st.response = wire::FrameMessage(*result);
    st.trailers = {{"grpc-status", "0"}};
    std::vector<std::pair<std::string, std::string>> h = {{":status", "200"},
                                                          {"content-type", "application/grpc"}};
    std::vector<nghttp2_nv> nva;
    for (const auto& [k, v] : h) nva.push_back(NV(k, v));
    nghttp2_data_provider dp;
    dp.source.ptr = &st;
    dp.read_callback = ReadResponse;
    nghttp2_submit_response(h2, id, nva.data(), nva.size(), &dp);
  }
};

const std::string* Find(const std::vector<std::pair<std::string, std::string>>& h,
                        std::string_view name) {
  for (const auto& [k, v] : h) {
    if (k == name) return &v;
  }
  return nullptr;
}

}  // namespace

namespace {

Result<std::string> DeadlinePassed() {
  return Fail(StatusError(Code::kDeadlineExceeded, "context deadline exceeded"));
}

// Starts the handler of a complete request on a thread of its own, or answers at once when the
// request cannot be served.
void StartCall(const std::map<std::string, UnaryHandler, std::less<>>& handlers,
               const Context& base, ServerSession& s, int32_t id, ServerStream& st,
               const std::string& peer, const std::shared_ptr<const AuthInfo>& auth) {
  const std::string* path = Find(st.headers, ":path");
  const std::string* ctype = Find(st.headers, "content-type");
  if (ctype == nullptr || !ctype->starts_with("application/grpc")) {
    s.Reject(id, 415, Code::kInternal, "");
    return;
  }
  if (st.too_large) {
    s.Reject(id, 200, Code::kResourceExhausted, "grpc: received message larger than max");
    return;
  }
  auto h = path ? handlers.find(*path) : handlers.end();
  if (h == handlers.end()) {
    s.Reject(id, 200, Code::kUnimplemented, Format("unknown method %s", path ? *path : ""));
    return;
  }
  auto request = wire::UnframeUnary(st.body);
  if (!request) {
    s.Reject(id, 200, CodeOf(request.error()), DescOf(request.error()));
    return;
  }
  auto [ctx, cancel] = WithCancel(base);
  if (const std::string* t = Find(st.headers, "grpc-timeout")) {
    if (auto d = wire::DecodeTimeout(*t)) {
      auto [c, f] =
          WithDeadline(ctx, st.arrived + std::chrono::duration_cast<Context::Clock::duration>(*d));
      ctx = c;
      cancel = [outer = cancel, inner = f] {
        inner();
        outer();
      };
    }
  }
  if (ctx.Err()) {
    cancel();
    s.Respond(id, st, DeadlinePassed());
    return;
  }
  auto call = std::make_unique<RunningCall>();
  call->cancel = cancel;
  RunningCall* c = call.get();
  try {
    c->thread = std::thread([&s, c, id, ctx = ctx, base, handler = &h->second,
                             info = Call{ctx, *path, peer, auth}, req = std::move(*request)] {
      Result<std::string> result = (*handler)(info, req);
      // An answer made after the deadline is not sent: the caller has given up on it by then.
      if (ctx.Err() && !base.Err() && Is(ctx.Err(), ErrDeadlineExceeded)) result = DeadlinePassed();
      c->result = std::move(result);
      {
        std::lock_guard lock(s.finished_mu);
        s.finished.push_back(id);
      }
      s.conn->SetInterrupted(true);
    });
  } catch (const std::system_error& e) {
    // No thread to be had: the call is refused, the connection and its other calls go on.
    cancel();
    s.Reject(id, 200, Code::kResourceExhausted, Format("cannot start the call: %s", e.what()));
    return;
  }
  s.running[id] = std::move(call);
}

// Answers the calls whose handlers have returned, unless their streams have closed meanwhile.
void FinishCalls(ServerSession& s) {
  std::deque<int32_t> ids;
  {
    std::lock_guard lock(s.finished_mu);
    ids.swap(s.finished);
  }
  for (int32_t id : ids) {
    auto it = s.running.find(id);
    if (it == s.running.end()) continue;
    std::unique_ptr<RunningCall> call = std::move(it->second);
    s.running.erase(it);
    call->thread.join();
    call->cancel();
    auto st = s.streams.find(id);
    if (st != s.streams.end()) s.Respond(id, *st->second, std::move(*call->result));
  }
}

// Ends every call still at work and waits for its thread.
void AbandonCalls(ServerSession& s) {
  for (auto& [id, call] : s.running) call->cancel();
  for (auto& [id, call] : s.running) call->thread.join();
  s.running.clear();
}

}  // namespace

Server::Server(std::shared_ptr<TransportCredentials> creds) : creds_(std::move(creds)) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

Server::~Server() { Stop(); }

void Server::RegisterUnary(std::string method, UnaryHandler handler) {
  handlers_[std::move(method)] = std::move(handler);
}

void Server::Start(std::unique_ptr<Listener> listener) {
  listener_ = std::move(listener);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

void Server::AcceptLoop() {
  for (;;) {
    auto conn = listener_->Accept();
    if (!conn) {
      if (Is(conn.error(), ErrClosed)) return;
      // Out of descriptors and the like: wait a little instead of spinning.
      if (ctx_.Wait(std::chrono::milliseconds(50))) return;
      continue;
    }
    Reap();
    std::lock_guard lock(mu_);
    if (stopped_) return;
    auto st = std::make_shared<ConnState>();
    st->raw = std::shared_ptr<Conn>(std::move(*conn));
    conns_[st.get()] = st;
    active_++;
    st->thread = std::thread(&Server::ServeConn, this, st);
  }
}

void Server::ServeConn(std::shared_ptr<ConnState> st) {
  auto raw = std::make_unique<SharedConn>(st->raw);
  std::string peer = raw->RemoteAddr();
  std::unique_ptr<Conn> conn;
  std::shared_ptr<const AuthInfo> auth;
  if (creds_) {
    auto [hctx, hcancel] = WithTimeout(ctx_, handshake_timeout_);
    auto hs = creds_->ServerHandshake(hctx, std::move(raw));
    hcancel();
    if (hs) {
      conn = std::move(hs->conn);
      auth = hs->auth;
    }
  } else {
    conn = std::move(raw);
  }
  if (conn) {
    ServerSession s;
    s.conn = conn.get();
    if (!s.Init()) {
      for (;;) {
        if (s.Flush()) break;
        while (!s.ready.empty()) {
          int32_t id = s.ready.front();
          s.ready.pop_front();
          auto it = s.streams.find(id);
          if (it == s.streams.end()) continue;
          StartCall(handlers_, ctx_, s, id, *it->second, peer, auth);
        }
        FinishCalls(s);
        if (s.Flush()) break;
        if (!nghttp2_session_want_read(s.h2) && !nghttp2_session_want_write(s.h2)) break;
        uint8_t buf[16384];
        auto n = conn->Read(buf);
        if (!n) {
          // A handler has returned: clear the interrupt before collecting, so that one
          // returning meanwhile interrupts the next read again.
          if (Is(n.error(), ErrInterrupted)) {
            conn->SetInterrupted(false);
            continue;
          }
          break;
        }
        if (nghttp2_session_mem_recv(s.h2, buf, *n) < 0) break;
      }
      AbandonCalls(s);
    }
    conn->Close();
  }
  conn.reset();
  std::lock_guard lock(mu_);
  conns_.erase(st.get());
  finished_.push_back(st);
  active_--;
  idle_cv_.notify_all();
}

void Server::Stop() {
  {
    std::unique_lock lock(mu_);
    if (!stopped_) {
      stopped_ = true;
      if (listener_) listener_->Close();
      cancel_();
      for (auto& [p, st] : conns_) st->raw->Close();
      stopped_cv_.notify_all();
    }
    idle_cv_.wait(lock, [this] { return active_ == 0; });
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  Reap();
}

void Server::Reap() {
  std::vector<std::shared_ptr<ConnState>> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(finished_);
  }
  for (auto& st : ended) {
    if (st->thread.joinable()) st->thread.join();
  }
}

void Server::Wait() {
  std::unique_lock lock(mu_);
  stopped_cv_.wait(lock, [this] { return stopped_; });
}

}  // namespace moxel::rpc
