#include "rpc/client.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <map>
#include <random>
#include <thread>
#include <tuple>

#include "base/duration.h"
#include "rpc/h2.h"
#include "rpc/wire.h"

namespace moxel::rpc {

// One HTTP/2 client session over one connection. Driven by the calling thread under the
// ClientConn's lock: it writes what nghttp2 has queued, then reads until its stream closes.
struct ClientConn::Session {
  struct Stream {
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::pair<std::string, std::string>> trailers;
    std::string body;
    std::string request;  // the framed request, sent by the data source
    size_t sent = 0;
    bool closed = false;
    uint32_t rst_code = 0;
    bool too_large = false;
    size_t header_bytes = 0;  // of every header block of the stream, as HTTP/2 counts them
    bool headers_too_large = false;
  };

  std::unique_ptr<Conn> conn;
  nghttp2_session* h2 = nullptr;
  // Not owned. Invoke adds and removes the entries, and callbacks ignore a stream that is not
  // listed, such as one whose call was given up.
  std::map<int32_t, Stream*> streams;
  bool settings_received = false;
  // Stops new calls in Invoke; a call already running may still finish.
  bool goaway = false;
  Error broken;  // set once the connection has failed; every later call sees it

  ~Session() {
    if (h2 != nullptr) nghttp2_session_del(h2);
  }

  static Session* From(void* p) { return static_cast<Session*>(p); }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    auto* s = From(ud);
    auto it = s->streams.find(frame->hd.stream_id);
    if (it == s->streams.end() || frame->hd.type != NGHTTP2_HEADERS) return 0;
    Stream* st = it->second;
    // A few bytes on the wire can name a large entry of the dynamic table again and again, in
    // block after block: count what the fields decode to, not what they took to send.
    st->header_bytes += namelen + valuelen + 32;
    if (st->header_bytes > kMaxHeaderListSize) {
      // nghttp2 resets the stream and keeps decoding the rest of the block (the table must stay
      // in step with the server's) without handing over another field.
      st->headers_too_large = true;
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    std::pair<std::string, std::string> kv{
        std::string(reinterpret_cast<const char*>(name), namelen),
        std::string(reinterpret_cast<const char*>(value), valuelen)};
    if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
      st->headers.push_back(std::move(kv));
    } else {
      st->trailers.push_back(std::move(kv));
    }
    return 0;
  }

  static int OnData(nghttp2_session* h2, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* ud) {
    auto* s = From(ud);
    auto it = s->streams.find(id);
    if (it == s->streams.end()) return 0;
    Stream* st = it->second;
    // The 5 extra bytes are the gRPC message prefix. Checking before the append bounds the memory
    // a peer can make the body use. The reset is only queued here: Pump's next Flush sends it,
    // which closes the stream and ends the wait.
    if (st->body.size() + len > wire::kMaxReceiveMessage + 5) {
      st->too_large = true;
      nghttp2_submit_rst_stream(h2, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      return 0;
    }
    st->body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    auto* s = From(ud);
    // An ACK merely confirms our own settings and says nothing about the server's, so it doesn't
    // count.
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
      s->settings_received = true;
    }
    if (frame->hd.type == NGHTTP2_GOAWAY) s->goaway = true;
    return 0;
  }

  static int OnClose(nghttp2_session*, int32_t id, uint32_t code, void* ud) {
    auto* s = From(ud);
    auto it = s->streams.find(id);
    if (it != s->streams.end()) {
      it->second->closed = true;
      it->second->rst_code = code;
    }
    return 0;
  }

  // Called by nghttp2 while it builds outgoing DATA frames. A 10-byte request with room for 4 goes
  // out as 4, 4 and 2 bytes; the last piece sets EOF, which ends our side of the stream.
  static ssize_t ReadRequest(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                             nghttp2_data_source* source, void*) {
    auto* st = static_cast<Stream*>(source->ptr);
    size_t n = std::min(len, st->request.size() - st->sent);
    std::copy_n(st->request.data() + st->sent, n, buf);
    st->sent += n;
    if (st->sent == st->request.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  Error Init() {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnClose);
    int rc = nghttp2_session_client_new(&h2, cb, this);
    nghttp2_session_callbacks_del(cb);
    if (rc != 0) return Error::New("http2: %s", nghttp2_strerror(rc));
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderListSize)}};
    nghttp2_submit_settings(h2, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    return {};
  }

  Error Flush() { return FlushSession(h2, *conn); }

  // Reads once and feeds nghttp2.
  Error ReadOnce() {
    uint8_t buf[16384];
    auto n = conn->Read(buf);
    if (!n) return n.error();
    // The bytes may end in the middle of a frame; nghttp2 remembers the partial state until the
    // next read.
    ssize_t used = nghttp2_session_mem_recv(h2, buf, *n);
    if (used < 0) return Error::New("http2: %s", nghttp2_strerror(static_cast<int>(used)));
    return {};
  }

  // Reads until pred holds, flushing replies (settings acks, window updates) as it goes.
  // ctx's end interrupts the read; its deadline also ends a write that the server does not
  // take in time.
  template <typename Pred>
  Error Pump(const Context& ctx, Pred pred) {
    Conn* raw = conn.get();
    raw->SetWriteDeadline(ctx.Deadline());
    auto token = ctx.OnDone([raw] { raw->SetInterrupted(true); });
    Error err;
    for (;;) {
      if ((err = Flush())) break;
      if (pred()) break;
      if (!nghttp2_session_want_read(h2)) {
        err = Error::Msg("the server closed the connection");
        break;
      }
      if ((err = ReadOnce())) break;
    }
    ctx.RemoveCallback(token);
    raw->SetInterrupted(false);
    raw->SetWriteDeadline(std::nullopt);
    return err;
  }
};

namespace {

// Returns the first match, or null. The pointer refers into `h` and is valid only while `h` is
// unchanged. Names are compared exactly, which suits HTTP/2, where they are lower case.
const std::string* Find(const std::vector<std::pair<std::string, std::string>>& h,
                        std::string_view name) {
  for (const auto& [k, v] : h) {
    if (k == name) return &v;
  }
  return nullptr;
}

// Points into both strings without copying, so they must outlive the submit call, during which
// nghttp2 makes its copies.
nghttp2_nv NV(const std::string& name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

// Used for answers without a gRPC status, for example from a proxy: 503 becomes kUnavailable,
// while 500 falls to kUnknown.
Code CodeFromHTTP(int status) {
  switch (status) {
    case 400:
      return Code::kInternal;
    case 401:
      return Code::kUnauthenticated;
    case 403:
      return Code::kPermissionDenied;
    case 404:
      return Code::kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return Code::kUnavailable;
    default:
      return Code::kUnknown;
  }
}

Code CodeFromReset(uint32_t code) {
  switch (code) {
    case NGHTTP2_REFUSED_STREAM:
      return Code::kUnavailable;
    case NGHTTP2_CANCEL:
      return Code::kCanceled;
    case NGHTTP2_ENHANCE_YOUR_CALM:
      return Code::kResourceExhausted;
    case NGHTTP2_INADEQUATE_SECURITY:
      return Code::kPermissionDenied;
    default:
      return Code::kInternal;
  }
}

// The outcome of a finished stream: the response message or the status error.
Result<std::string> Outcome(const ClientConn::Session::Stream& st) {
  if (st.too_large) {
    return Fail(StatusError(Code::kResourceExhausted, "grpc: received message larger than max"));
  }
  if (st.headers_too_large) {
    return Fail(StatusError(Code::kResourceExhausted,
                            Format("grpc: the server sent a header list larger than %d bytes",
                                   ClientConn::kMaxHeaderListSize)));
  }
  // A trailers-only answer carries the status in its headers.
  const auto& meta = st.trailers.empty() ? st.headers : st.trailers;
  const std::string* status = Find(meta, "grpc-status");
  if (status == nullptr) {
    if (const std::string* http = Find(st.headers, ":status"); http != nullptr && *http != "200") {
      int code = std::atoi(http->c_str());
      return Fail(
          StatusError(CodeFromHTTP(code),
                      Format("unexpected HTTP status code received from server: %d", code)));
    }
    if (st.rst_code != 0) {
      return Fail(StatusError(CodeFromReset(st.rst_code),
                              Format("stream terminated by RST_STREAM with error code: %s",
                                     nghttp2_http2_strerror(st.rst_code))));
    }
    return Fail(StatusError(Code::kInternal, "server closed the stream without sending trailers"));
  }
  int code = std::atoi(status->c_str());
  if (code != 0) {
    const std::string* msg = Find(meta, "grpc-message");
    // The text is the peer's: it may hold anything, terminal escapes, fake lines, characters
    // that reorder the line, and pages of it.
    return Fail(StatusError(
        static_cast<Code>(code),
        msg ? EscapeControl(wire::DecodeMessage(*msg), ClientConn::kMaxStatusText) : ""));
  }
  return wire::UnframeUnary(st.body);
}

// One connection attempt: byte stream, handshake, HTTP/2 settings.
Result<std::unique_ptr<ClientConn::Session>> Connect(const Context& ctx, const std::string& target,
                                                     const DialOptions& o,
                                                     std::shared_ptr<const AuthInfo>& auth) {
  auto raw = o.dialer ? o.dialer(ctx, target) : DialTCP(ctx, target);
  if (!raw) return Fail(raw.error());
  auto s = std::make_unique<ClientConn::Session>();
  if (o.creds) {
    // The handshake takes over the raw stream and returns the one to use from here on.
    auto hs = o.creds->ClientHandshake(ctx, target, std::move(*raw));
    if (!hs) return Fail(hs.error());
    s->conn = std::move(hs->conn);
    auth = hs->auth;
  } else {
    s->conn = std::move(*raw);
  }
  if (Error err = s->Init()) return Fail(err);
  // The connection is ready once the server's settings have arrived.
  ClientConn::Session* sp = s.get();
  // This wait also sends our own settings, through Pump's first Flush.
  if (Error err = s->Pump(ctx, [sp] { return sp->settings_received; })) {
    s->conn->Close();
    // If ctx ended, the read error is merely the interruption it caused, so the context's own
    // error is reported.
    if (auto cerr = ctx.Err()) return Fail(cerr);
    return Fail(err);
  }
  return s;
}

}  // namespace

DialOption WithTransportCredentials(std::shared_ptr<TransportCredentials> creds) {
  return [creds](DialOptions& o) { o.creds = creds; };
}
DialOption FailOnNonTempDialError(bool on) {
  return [on](DialOptions& o) { o.fail_on_non_temp_dial_error = on; };
}
DialOption WithContextDialer(Dialer dialer) {
  return [dialer](DialOptions& o) { o.dialer = dialer; };
}
DialOption WithCallTimeout(std::chrono::nanoseconds d) {
  return [d](DialOptions& o) { o.call_timeout = d; };
}

Result<std::unique_ptr<ClientConn>> DialContext(const Context& ctx, const std::string& target,
                                                const std::vector<DialOption>& options) {
  DialOptions o;
  for (const auto& opt : options) opt(o);
  std::unique_ptr<ClientConn> cc(new ClientConn());
  cc->target_ = target;
  cc->call_timeout_ = o.call_timeout;
  auto backoff = std::chrono::milliseconds(1000);
  std::mt19937 rng(std::random_device{}());
  for (;;) {
    auto s = Connect(ctx, target, o, cc->auth_);
    if (s) {
      cc->session_ = std::move(*s);
      return cc;
    }
    Error err = s.error();
    if (auto cerr = ctx.Err()) {
      if (Is(cerr, ErrDeadlineExceeded) && !IsContextError(err)) {
        return Fail(ErrDeadlineExceeded.New("last connection error: %v", err));
      }
      return Fail(cerr);
    }
    if (o.fail_on_non_temp_dial_error && !err.Temporary()) return Fail(err);
    // Back off with jitter, as gRPC clients do, then try again until the context ends.
    std::uniform_real_distribution<double> jitter(0.8, 1.2);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(backoff * jitter(rng));
    if (Error werr = ctx.Wait(wait)) {
      return Fail(Is(werr, ErrDeadlineExceeded)
                      ? ErrDeadlineExceeded.New("last connection error: %v", err)
                      : werr);
    }
    backoff = std::min<std::chrono::milliseconds>(backoff * 16 / 10, std::chrono::seconds(120));
  }
}

ClientConn::~ClientConn() { Close(); }

// Waits for a running Invoke, which holds the same lock. Closing again does nothing and returns no
// error.
Error ClientConn::Close() {
  std::lock_guard lock(mu_);
  if (!session_) return {};
  if (!session_->broken) {
    nghttp2_submit_goaway(session_->h2, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_->h2), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    // Bounds the farewell, so a peer that has stopped reading can't hold up Close. Its result is
    // ignored because the connection is closed next either way.
    session_->conn->SetWriteDeadline(Clock::now() + std::chrono::seconds(1));
    session_->Flush();
  }
  Error err = session_->conn->Close();
  session_.reset();
  return err;
}

namespace {

// The error of a call that its context ended, with the matching status code.
Error CallEnded(const Error& cerr) {
  return cerr.WithCode(
      static_cast<int>(Is(cerr, ErrCanceled) ? Code::kCanceled : Code::kDeadlineExceeded));
}

}  // namespace

Result<std::string> ClientConn::Invoke(const Context& caller, std::string_view method,
                                       std::string_view request) {
  std::lock_guard lock(mu_);
  if (auto err = caller.Err()) return Fail(CallEnded(err));
  if (!session_)
    return Fail(StatusError(Code::kUnavailable, "grpc: the client connection is closing"));
  Session& s = *session_;
  if (s.broken)
    return Fail(StatusError(Code::kUnavailable, Format("connection error: %v", s.broken)));
  if (s.goaway)
    return Fail(StatusError(Code::kUnavailable, "the server is closing the connection"));

  // The call's own limit, when it ends the call before the caller's deadline would.
  Context ctx = caller;
  std::function<void()> release = [] {};
  bool own_limit = false;
  if (call_timeout_ > std::chrono::nanoseconds::zero()) {
    auto limit = std::chrono::duration_cast<Context::Clock::duration>(call_timeout_);
    auto until = caller.Deadline();
    own_limit = !until || Context::Clock::now() + limit < *until;
    std::tie(ctx, release) = WithTimeout(caller, limit);
  }
  struct Release {
    std::function<void()>& f;
    ~Release() { f(); }
  } released{release};

  Session::Stream st;
  st.request = wire::FrameMessage(request);
  std::string authority = target_;
  std::vector<std::pair<std::string, std::string>> hdrs = {
      {":method", "POST"},
      {":scheme", PeerAuth() ? "https" : "http"},
      {":path", std::string(method)},
      {":authority", authority},
      {"content-type", "application/grpc"},
      {"user-agent", "moxel-grpc/1"},
      {"te", "trailers"},
  };
  if (auto left = ctx.Remaining()) {
    hdrs.emplace_back("grpc-timeout", wire::EncodeTimeout(*left));
  }
  std::vector<nghttp2_nv> nva;
  for (const auto& [k, v] : hdrs) nva.push_back(NV(k, v));
  nghttp2_data_provider dp;
  dp.source.ptr = &st;
  dp.read_callback = Session::ReadRequest;
  int32_t id = nghttp2_submit_request(s.h2, nullptr, nva.data(), nva.size(), &dp, nullptr);
  if (id < 0) return Fail(StatusError(Code::kInternal, Format("http2: %s", nghttp2_strerror(id))));
  s.streams[id] = &st;

  Error err = s.Pump(ctx, [&st] { return st.closed; });
  s.streams.erase(id);
  if (err) {
    if (Error cerr = ctx.Err()) {
      if (Is(err, ErrInterrupted)) {
        // Tell the server to stop; the connection itself stays usable. A server that does not
        // read gets a second at most.
        nghttp2_submit_rst_stream(s.h2, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        s.conn->SetWriteDeadline(Clock::now() + std::chrono::seconds(1));
        if (Error ferr = s.Flush()) s.broken = ferr;
        s.conn->SetWriteDeadline(std::nullopt);
      } else {
        // A write cut off by the deadline may have left half a frame on the connection.
        s.broken = err;
        s.conn->Close();
      }
      Error ended = caller.Err();
      if (!ended && own_limit) {
        return Fail(StatusError(Code::kDeadlineExceeded,
                                Format("no answer within %s", FormatDuration(call_timeout_))));
      }
      return Fail(CallEnded(ended ? ended : cerr));
    }
    s.broken = err;
    s.conn->Close();
    return Fail(StatusError(Code::kUnavailable, Format("connection error: %v", err)));
  }
  return Outcome(st);
}

}  // namespace moxel::rpc
