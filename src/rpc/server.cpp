#include "rpc/server.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "rpc/h2.h"
#include "rpc/wire.h"
#include "rpc/workers.h"

namespace moxel::rpc {

using namespace std::chrono_literals;

struct Server::ConnState {
  // The accepted stream, shared so that Stop can close it whatever stage the connection's
  // thread is in.
  std::shared_ptr<Conn> raw;
  // What the connection is doing, for choosing one to turn away: a connection is only ever
  // turned away while no handler of it is at work.
  enum Phase : int { kHandshake, kIdle, kBusy };
  std::atomic<int> phase{kHandshake};
  // Since when it has been in that phase (steady clock ticks): the oldest goes first.
  std::atomic<Clock::rep> since{Clock::now().time_since_epoch().count()};
  // Set when it has been chosen to make room: it says GOAWAY and ends once its calls are done.
  std::atomic<bool> evict{false};

  void Enter(Phase p) {
    since = Clock::now().time_since_epoch().count();
    phase = p;
  }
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

static_assert(Server::kMaxBufferedRequestBytes == 2 * (wire::kMaxReceiveMessage + 5));

struct ServerStream {
  // When the request began to arrive: its grpc-timeout counts from then.
  Context::Clock::time_point arrived = Context::Clock::now();
  std::vector<std::pair<std::string, std::string>> headers;
  size_t header_bytes = 0;  // as HTTP/2 counts a header list: name + value + 32 a field
  std::string body;
  bool too_large = false;
  // An answer (or refusal) has been submitted; it must be read by the peer before
  // answered_at + the write timeout.
  bool answered = false;
  Context::Clock::time_point answered_at;
  std::string response;  // framed
  size_t sent = 0;
  std::vector<std::pair<std::string, std::string>> trailers;
};

// A handler at work on a thread of the pool. The thread sets result, then, under finished_mu,
// posts the stream's id to the session's finished queue and interrupts the connection's read,
// so that the connection's thread, which alone touches the HTTP/2 session and the TLS stream,
// decides whether the answer is still wanted and sends it. That post is the call's last touch
// of the session.
struct RunningCall {
  Context ctx = Context::Background();
  std::function<void()> cancel;
  std::optional<Result<Reply>> result;
};

struct ServerSession {
  nghttp2_session* h2 = nullptr;
  Conn* conn = nullptr;
  std::map<int32_t, std::unique_ptr<ServerStream>> streams;
  std::deque<int32_t> ready;  // requests complete and waiting for their handler
  std::map<int32_t, std::unique_ptr<RunningCall>> running;
  std::mutex finished_mu;
  std::condition_variable finished_cv;
  std::deque<int32_t> finished;  // calls whose handler has returned; guarded by finished_mu
  size_t in_flight = 0;          // calls not yet posted; guarded by finished_mu
  bool preface_done = false;     // the client's SETTINGS have arrived
  bool settings_sent = false;
  // Streams to refuse with RESOURCE_EXHAUSTED and reset: a message prefix over the limit, or
  // more request data than the connection may hold; with the text of the refusal.
  std::deque<std::pair<int32_t, const char*>> oversized;
  size_t buffered = 0;    // request bytes held by `streams`, at most kMaxBufferedRequestBytes
  int header_resets = 0;  // streams reset for their header list
  bool calm = false;      // too many of them: the connection is to be ended

  ~ServerSession() {
    if (h2 != nullptr) nghttp2_session_del(h2);
  }
  static ServerSession* From(void* p) { return static_cast<ServerSession*>(p); }

  // A stream beyond the announced limit is refused alone; the others carry on. Its headers and
  // data are then ignored, since it never enters `streams`.
  static int OnBeginHeaders(nghttp2_session* h2, const nghttp2_frame* frame, void* ud) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto* s = From(ud);
      if (s->streams.size() >= Server::kMaxConcurrentStreams) {
        nghttp2_submit_rst_stream(h2, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                  NGHTTP2_REFUSED_STREAM);
        return 0;
      }
      s->streams[frame->hd.stream_id] = std::make_unique<ServerStream>();
    }
    return 0;
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    auto* s = From(ud);
    auto it = s->streams.find(frame->hd.stream_id);
    if (it == s->streams.end() || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& st = *it->second;
    // The budget is checked before anything is kept: a small block can decode into a great
    // many fields by repeating one indexed entry.
    st.header_bytes += namelen + valuelen + 32;
    if (st.header_bytes > Server::kMaxHeaderListSize) {
      s->EraseStream(frame->hd.stream_id);
      if (++s->header_resets >= Server::kMaxHeaderListResets) s->calm = true;
      // nghttp2 resets the stream and decodes the rest of the block without handing it over.
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    st.headers.emplace_back(std::string(reinterpret_cast<const char*>(name), namelen),
                            std::string(reinterpret_cast<const char*>(value), valuelen));
    return 0;
  }
  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* ud) {
    auto* s = From(ud);
    auto it = s->streams.find(id);
    if (it == s->streams.end()) return 0;
    auto& st = *it->second;
    if (st.too_large) return 0;
    if (st.body.size() + len > wire::kMaxReceiveMessage + 5) {
      st.too_large = true;
      s->ReleaseBody(st);
      return 0;
    }
    if (s->buffered + len > Server::kMaxBufferedRequestBytes) {
      st.too_large = true;
      s->ReleaseBody(st);
      s->oversized.emplace_back(id, "grpc: too much request data in flight on this connection");
      return 0;
    }
    bool had_prefix = st.body.size() >= 5;
    st.body.append(reinterpret_cast<const char*>(data), len);
    s->buffered += len;
    if (!had_prefix && st.body.size() >= 5) {
      // The length is known as soon as the prefix is in: refuse then, instead of reading the
      // whole message only to drop it.
      const auto* b = reinterpret_cast<const uint8_t*>(st.body.data());
      uint32_t n = (uint32_t{b[1]} << 24) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 8) | b[4];
      if (n > wire::kMaxReceiveMessage) {
        st.too_large = true;
        s->ReleaseBody(st);
        s->oversized.emplace_back(id, "grpc: received message larger than max");
      }
    }
    return 0;
  }
  // Drops a stream's request bytes, once refused or handed to its handler.
  void ReleaseBody(ServerStream& st) {
    buffered -= st.body.size();
    st.body = std::string();
  }
  void EraseStream(int32_t id) {
    if (auto it = streams.find(id); it != streams.end()) {
      ReleaseBody(*it->second);
      streams.erase(it);
    }
  }
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    auto* s = From(ud);
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
      s->preface_done = true;
    }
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
    s->EraseStream(id);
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
    // The stream limit is announced in the first SETTINGS frame (see Flush) but left out of
    // the settings nghttp2 keeps: nghttp2 would end the whole connection for a stream beyond
    // it, where the limit means refusing that one stream (OnBeginHeaders does).
    nghttp2_submit_settings(h2, NGHTTP2_FLAG_NONE, nullptr, 0);
    return {};
  }

  Error Flush() {
    return FlushSession(h2, *conn, [this](std::string& out) { AnnounceLimits(out); });
  }

  // The limits go out in the server's first SETTINGS frame, in place of the empty one that
  // nghttp2 was given (see Init).
  void AnnounceLimits(std::string& out) {
    if (settings_sent) return;
    settings_sent = true;
    // The server's first frame is the empty SETTINGS submitted in Init; the client's one
    // acknowledgement of it matches what nghttp2 expects whatever the frame carries.
    static constexpr char kEmptySettings[] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
    if (out.compare(0, sizeof kEmptySettings, kEmptySettings, sizeof kEmptySettings) != 0) return;
    // MAX_CONCURRENT_STREAMS (3) and MAX_HEADER_LIST_SIZE (6).
    std::string settings = {0, 0, 12, 4, 0, 0, 0, 0, 0};
    auto put = [&settings](uint16_t id, uint32_t v) {
      settings.push_back(static_cast<char>(id >> 8));
      settings.push_back(static_cast<char>(id & 0xff));
      for (int shift = 24; shift >= 0; shift -= 8) {
        settings.push_back(static_cast<char>((v >> shift) & 0xff));
      }
    };
    put(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, Server::kMaxConcurrentStreams);
    put(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, Server::kMaxHeaderListSize);
    out.replace(0, sizeof kEmptySettings, settings);
  }

  // Sends a trailers-only answer (or a bare HTTP status when http_status is not 200).
  void Reject(int32_t id, int http_status, Code code, const std::string& desc) {
    MarkAnswered(id);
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

  void MarkAnswered(int32_t id) {
    if (auto it = streams.find(id); it != streams.end()) {
      it->second->answered = true;
      it->second->answered_at = Context::Clock::now();
    }
  }

  // The earliest time by which an answer handed to the connection must have been read.
  std::optional<Context::Clock::time_point> AnswerDeadline(Context::Clock::duration limit) const {
    std::optional<Context::Clock::time_point> first;
    for (const auto& [id, st] : streams) {
      if (st->answered && (!first || st->answered_at + limit < *first)) {
        first = st->answered_at + limit;
      }
    }
    return first;
  }
  bool AnswersPending() const {
    return std::any_of(streams.begin(), streams.end(),
                       [](const auto& e) { return e.second->answered; });
  }

  // Hands an answer to the connection; a reply's commit step runs first, and its failure is
  // sent instead.
  void Respond(int32_t id, ServerStream& st, Result<Reply> result) {
    if (result && result->commit) {
      if (Error err = result->commit()) result = Fail(err);
    }
    if (!result) {
      Error err = result.error();
      Code code = CodeOf(err);
      if (code == Code::kOK) code = Code::kUnknown;
      Reject(id, 200, code, DescOf(err));
      return;
    }
    MarkAnswered(id);
    st.response = wire::FrameMessage(result->response);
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

Result<Reply> DeadlinePassed() {
  return Fail(StatusError(Code::kDeadlineExceeded, "context deadline exceeded"));
}

// Starts the handler of a complete request on a thread of its own, or answers at once when the
// request cannot be served.
void StartCall(Workers& workers, const std::map<std::string, ReplyHandler, std::less<>>& handlers,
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
  s.ReleaseBody(st);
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
  call->ctx = ctx;
  call->cancel = cancel;
  RunningCall* c = call.get();
  {
    std::lock_guard lock(s.finished_mu);
    s.in_flight++;
  }
  bool started = workers.Run([&s, c, id, handler = &h->second, info = Call{ctx, *path, peer, auth},
                              req = std::move(*request)] {
    c->result = (*handler)(info, req);
    std::lock_guard lock(s.finished_mu);
    s.finished.push_back(id);
    s.in_flight--;
    s.conn->SetInterrupted(true);
    s.finished_cv.notify_all();
  });
  if (!started) {
    // No thread to be had: the call is refused, the connection and its other calls go on.
    {
      std::lock_guard lock(s.finished_mu);
      s.in_flight--;
    }
    cancel();
    s.Reject(id, 200, Code::kResourceExhausted, "cannot start the call: no thread available");
    return;
  }
  s.running[id] = std::move(call);
}

// Answers the calls whose handlers have returned. An answer goes out, and its commit step runs,
// only while its stream is open and its deadline has not passed: the caller has given up on it
// otherwise, and would never see what the commit made binding.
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
    Error done = call->ctx.Err();
    auto st = s.streams.find(id);
    if (st != s.streams.end()) {
      Result<Reply> result = std::move(*call->result);
      if (done) {
        result = Is(done, ErrDeadlineExceeded)
                     ? DeadlinePassed()
                     : Fail(StatusError(Code::kUnavailable, "the server is stopping"));
      }
      s.Respond(id, *st->second, std::move(result));
    }
    call->cancel();
  }
}

// Ends every call still at work and waits until each has posted its end.
void AbandonCalls(ServerSession& s) {
  for (auto& [id, call] : s.running) call->cancel();
  {
    std::unique_lock lock(s.finished_mu);
    s.finished_cv.wait(lock, [&] { return s.in_flight == 0; });
  }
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
  handlers_[std::move(method)] = [h = std::move(handler)](const Call& call,
                                                          std::string_view req) -> Result<Reply> {
    auto r = h(call, req);
    if (!r) return Fail(r.error());
    return Reply{std::move(*r), nullptr};
  };
}

void Server::RegisterReply(std::string method, ReplyHandler handler) {
  handlers_[std::move(method)] = std::move(handler);
}

void Server::Start(std::unique_ptr<Listener> listener) {
  listener_ = std::move(listener);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

void Server::Refused(const std::string& peer, std::string_view reason, const Error& err) const {
  if (!logger_) return;
  // A flood of refusals (a scan, half-open handshakes by the thousand) must not cost a log line
  // and a write each: a few a second are logged, and the next line says how many were not.
  static constexpr int kLinesPerSecond = 5;
  size_t unlogged = 0;
  {
    std::lock_guard lock(log_mu_);
    auto now = Clock::now();
    if (now - log_window_ >= std::chrono::seconds(1)) {
      log_window_ = now;
      log_lines_ = 0;
    }
    if (log_lines_ >= kLinesPerSecond) {
      log_suppressed_++;
      return;
    }
    log_lines_++;
    unlogged = std::exchange(log_suppressed_, 0);
  }
  auto p = log::F("peer", peer);
  auto r = log::F("reason", reason);
  if (err && unlogged > 0) {
    logger_->Info("connection refused", {p, r, log::F("error", EscapeControl(err.String())),
                                         log::F("unlogged-since-last", unlogged)});
  } else if (err) {
    logger_->Info("connection refused", {p, r, log::F("error", EscapeControl(err.String()))});
  } else if (unlogged > 0) {
    logger_->Info("connection refused", {p, r, log::F("unlogged-since-last", unlogged)});
  } else {
    logger_->Info("connection refused", {p, r});
  }
}

std::optional<std::string> Server::EvictOne() {
  ConnState* oldest = nullptr;
  for (auto& [p, st] : conns_) {
    if (st->evict || st->phase == ConnState::kBusy) continue;
    if (oldest == nullptr || st->since < oldest->since) oldest = p;
  }
  if (oldest == nullptr) return std::nullopt;
  oldest->evict = true;
  evicted_++;
  // An unfinished connection has nothing to be told; an idle one leaves with a GOAWAY, sent by
  // its own thread, which the interrupt wakes.
  if (oldest->phase == ConnState::kHandshake) {
    oldest->raw->Close();
  } else {
    oldest->raw->SetInterrupted(true);
  }
  return oldest->raw->RemoteAddr();
}

void Server::AcceptLoop() {
  bool starved = false;
  for (;;) {
    auto conn = listener_->Accept();
    if (!conn) {
      if (Is(conn.error(), ErrClosed)) return;
      // Out of descriptors and the like. The connections being served go on, and each one
      // that ends gives its descriptors back at once; one that waits without a call is turned
      // away to make room, and the accept is tried again after a pause rather than spinning on
      // a listener that stays readable.
      if (!starved && logger_) {
        logger_->Warn("accepting connections failed; retrying", {log::F("error", conn.error())});
      }
      starved = true;
      std::optional<std::string> evicted;
      {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        evicted = EvictOne();
      }
      if (evicted) Refused(*evicted, "turned away to make room: out of descriptors");
      if (ctx_.Wait(std::chrono::milliseconds(evicted ? 5 : 50))) return;
      continue;
    }
    if (starved && logger_) logger_->Info("accepting connections again");
    starved = false;
    std::unique_lock lock(mu_);
    if (stopped_) return;
    std::string peer = (*conn)->RemoteAddr();
    if (active_ - evicted_ >= max_connections_) {
      if (auto evicted = EvictOne()) {
        lock.unlock();
        Refused(*evicted, "turned away to make room: connection limit reached");
        lock.lock();
      } else {
        lock.unlock();
        conn->reset();
        Refused(peer, "too many connections");
        continue;
      }
    }
    auto st = std::make_shared<ConnState>();
    st->raw = std::shared_ptr<Conn>(std::move(*conn));
    conns_[st.get()] = st;
    active_++;
    lock.unlock();
    if (!workers_.Run([this, st] { ServeConn(st); })) {
      lock.lock();
      conns_.erase(st.get());
      if (st->evict) evicted_--;
      active_--;
      idle_cv_.notify_all();
      lock.unlock();
      st.reset();
      Refused(peer, "no thread for the connection");
    }
  }
}

namespace {

void SubmitGoaway(ServerSession& s, uint32_t code) {
  nghttp2_submit_goaway(s.h2, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(s.h2),
                        code, nullptr, 0);
}

}  // namespace

// The life of one connection's HTTP/2 session, from its preface to its end, as a loop of steps
// over the state they share. A step that can end the connection returns false when it does.
struct Server::ConnLoop {
  Server& server;
  ConnState& st;
  ServerSession& s;
  Conn& conn;
  const std::string& peer;
  const std::shared_ptr<const AuthInfo>& auth;
  bool limited = true;  // reads still bound by the preface deadline
  bool goaway = false;
  // Since when no handler has been at work: the idle timeout counts from then.
  Clock::time_point idle_since = Clock::now();

  // Serves the connection until it ends; calls still at work are then the caller's to abandon.
  void Run() {
    for (;;) {
      if (!Drain() || !Flush() || !RefuseOversized()) return;
      StartReady();
      FinishCalls(s);
      if (!CheckCalm()) return;
      TrackPhase();
      if (!Flush()) return;
      if (!nghttp2_session_want_read(s.h2) && !nghttp2_session_want_write(s.h2)) return;
      if (!ReadAndFeed()) return;
    }
  }

  // Stopping, or turned away: a GOAWAY says no new calls, those at work are answered first, and
  // the connection ends once none is left.
  bool Drain() {
    if (!server.draining_ && !st.evict) return true;
    if (!goaway) {
      SubmitGoaway(s, NGHTTP2_NO_ERROR);
      goaway = true;
    }
    if (!s.running.empty() || s.AnswersPending()) return true;
    SayGoodbye(NGHTTP2_NO_ERROR);
    return false;
  }

  // Sends what the session has queued, each write bounded once the preface is in.
  bool Flush() {
    if (!limited) conn.SetWriteDeadline(Clock::now() + server.write_timeout_);
    return !s.Flush();
  }

  // Refuses the requests whose message prefix is over the limit, then resets their streams to
  // stop the rest of the message.
  bool RefuseOversized() {
    if (s.oversized.empty()) return true;
    std::vector<int32_t> refused;
    for (auto [id, why] : s.oversized) {
      auto it = s.streams.find(id);
      if (it == s.streams.end() || it->second->answered) continue;
      s.Reject(id, 200, Code::kResourceExhausted, why);
      refused.push_back(id);
    }
    s.oversized.clear();
    // The status first, then the reset that stops the rest of the message: nghttp2 would
    // send a reset queued beside the status before it, and drop the status.
    if (!Flush()) return false;
    for (int32_t id : refused) {
      nghttp2_submit_rst_stream(s.h2, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
    }
    return true;
  }

  // Starts a handler for each request that has arrived whole and is not answered yet.
  void StartReady() {
    while (!s.ready.empty()) {
      int32_t id = s.ready.front();
      s.ready.pop_front();
      auto it = s.streams.find(id);
      if (it == s.streams.end() || it->second->answered) continue;
      StartCall(server.workers_, server.handlers_, server.ctx_, s, id, *it->second, peer, auth);
    }
  }

  // Oversized header lists again and again: a peer that means harm is ended at once.
  bool CheckCalm() {
    if (!s.calm) return true;
    nghttp2_session_terminate_session(s.h2, NGHTTP2_ENHANCE_YOUR_CALM);
    goaway = true;
    SayGoodbye(NGHTTP2_ENHANCE_YOUR_CALM);
    return false;
  }

  // Keeps the phase the server chooses a connection to turn away by, and the idle clock, in
  // step with whether a handler is at work.
  void TrackPhase() {
    if (limited) return;
    bool busy = !s.running.empty();
    if (busy && st.phase != ConnState::kBusy) {
      st.Enter(ConnState::kBusy);
    } else if (!busy && st.phase == ConnState::kBusy) {
      st.Enter(ConnState::kIdle);
      idle_since = Clock::now();
    }
  }

  // Waits for the peer, or for a handler's return, and feeds what the peer sent to the session.
  bool ReadAndFeed() {
    if (!limited) conn.SetReadDeadline(ReadDeadline());
    uint8_t buf[16384];
    auto n = conn.Read(buf);
    if (!n) return ReadFailed(n.error());
    ssize_t rc = nghttp2_session_mem_recv(s.h2, buf, *n);
    if (rc < 0) {
      if (!s.preface_done) {
        server.Refused(peer, "not HTTP/2", Error::Msg(nghttp2_strerror(static_cast<int>(rc))));
      }
      return false;
    }
    if (limited && s.preface_done) {
      limited = false;
      conn.SetDeadline(std::nullopt);
      st.Enter(ConnState::kIdle);
      idle_since = Clock::now();
    }
    return true;
  }

  // The bound of a read once the preface is in: the end of the idle time while no handler is at
  // work, and the time by which the oldest answer handed over must have been read.
  Deadline ReadDeadline() const {
    Deadline until;
    if (s.running.empty()) until = idle_since + server.idle_timeout_;
    if (auto a = s.AnswerDeadline(server.write_timeout_)) until = until ? std::min(*until, *a) : *a;
    return until;
  }

  // A read that brought nothing: true for an interrupt or a timeout the connection outlives.
  bool ReadFailed(const Error& err) {
    // A handler has returned: clear the interrupt before collecting, so that one returning
    // meanwhile interrupts the next read again.
    if (Is(err, ErrInterrupted)) {
      conn.SetInterrupted(false);
      return true;
    }
    if (Is(err, ErrIOTimeout) && !limited) return TimedOut();
    if (!s.preface_done && Is(err, ErrIOTimeout)) {
      server.Refused(peer, "no HTTP/2 preface within the handshake timeout");
    }
    return false;
  }

  // A timeout after the preface: ends a connection whose peer leaves answers unread past the
  // write timeout, or that has had no call at work for the idle timeout.
  bool TimedOut() {
    auto now = Clock::now();
    bool overdue = false;
    for (const auto& [id, stream] : s.streams) {
      if (stream->answered && now >= stream->answered_at + server.write_timeout_) {
        nghttp2_submit_rst_stream(s.h2, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        overdue = true;
      }
    }
    // An answer overdue: the peer does not take what it asked for, and its other streams would
    // fare no better.
    bool idle_over = s.running.empty() && now >= idle_since + server.idle_timeout_;
    if (!overdue && !idle_over) return true;
    SayGoodbye(NGHTTP2_NO_ERROR);
    return false;
  }

  // Last words to a peer that may not be reading: a short bound, then the connection ends.
  void SayGoodbye(uint32_t code) {
    if (!goaway) SubmitGoaway(s, code);
    conn.SetWriteDeadline(Clock::now() + std::min<Clock::duration>(server.write_timeout_, 1s));
    s.Flush();
  }
};

Handshake Server::Secure(ConnState& st, const std::string& peer) {
  auto raw = std::make_unique<SharedConn>(st.raw);
  // One limit from accept to the HTTP/2 preface, TLS handshake included.
  raw->SetDeadline(Clock::now() + handshake_timeout_);
  if (!creds_) return {std::move(raw), nullptr};
  auto hs = creds_->ServerHandshake(ctx_, std::move(raw));
  if (hs) return std::move(*hs);
  if (!ctx_.Err() && !st.evict && !draining_) Refused(peer, "tls handshake failed", hs.error());
  return {};
}

void Server::ServeConn(std::shared_ptr<ConnState> st) {
  std::string peer = st->raw->RemoteAddr();
  Handshake hs = Secure(*st, peer);
  if (hs.conn) {
    ServerSession s;
    s.conn = hs.conn.get();
    if (!s.Init()) {
      ConnLoop{*this, *st, s, *hs.conn, peer, hs.auth}.Run();
      AbandonCalls(s);
    }
    hs.conn->Close();
  }
  hs.conn.reset();
  Release(*st);
}

void Server::Release(ConnState& st) {
  std::lock_guard lock(mu_);
  conns_.erase(&st);
  if (st.evict) evicted_--;
  // The last reference to the socket: its descriptors are released here, at once.
  st.raw.reset();
  active_--;
  idle_cv_.notify_all();
}

void Server::Stop() {
  std::unique_lock lock(mu_);
  if (!stopped_) {
    stopped_ = true;
    draining_ = true;
    if (listener_) listener_->Close();
    // Unfinished connections are closed; the others say GOAWAY and end once their calls are
    // answered, which their threads see when woken.
    for (auto& [p, st] : conns_) {
      if (st->phase == ConnState::kHandshake) {
        st->raw->Close();
      } else {
        st->raw->SetInterrupted(true);
      }
    }
    stopped_cv_.notify_all();
    idle_cv_.wait_for(lock, stop_timeout_, [this] { return active_ == 0; });
    cancel_();
    for (auto& [p, st] : conns_) st->raw->Close();
  }
  idle_cv_.wait(lock, [this] { return active_ == 0; });
  lock.unlock();
  if (accept_thread_.joinable()) accept_thread_.join();
}

void Server::Wait() {
  std::unique_lock lock(mu_);
  stopped_cv_.wait(lock, [this] { return stopped_; });
}

}  // namespace moxel::rpc
