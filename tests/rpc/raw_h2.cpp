#include "rpc/raw_h2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>

#include "rpc/h2.h"
#include "rpc/wire.h"

namespace moxel::rpc::testing {

// The state that nghttp2 passes back to the callbacks as user data. It points to its owner, so the
// client must stay at the address where it was built.
struct RawH2Client::Impl {
  std::unique_ptr<Conn> conn;
  nghttp2_session* h2 = nullptr;
  RawH2Client* owner = nullptr;
  // One request's framed bytes and how many of them nghttp2 has taken so far.
  struct Body {
    std::string data;
    size_t sent = 0;
  };
  // By stream id. nghttp2 keeps a bare pointer to each Body, so they live on the heap and stay
  // here until the client is destroyed.
  std::map<int32_t, std::unique_ptr<Body>> bodies;
  // Requests submitted whose stream has not closed yet; Run ends when it reaches 0.
  size_t open = 0;

  static Impl* From(void* p) { return static_cast<Impl*>(p); }

  // Called for leading headers and trailers alike, so the status is found in either place. Other
  // fields are ignored.
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    auto* s = From(ud);
    std::string k(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    auto& r = s->owner->results_[frame->hd.stream_id];
    if (k == "grpc-status") r.grpc_status = v;
    if (k == "grpc-message") r.grpc_message = wire::DecodeMessage(v);
    return 0;
  }
  // Data may come in several pieces. The stored body keeps the five-byte gRPC prefix in front of
  // the message.
  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* ud) {
    From(ud)->owner->results_[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  // Runs for a normal end, with code 0, as well as for a reset, so a refused stream also counts as
  // finished.
  static int OnClose(nghttp2_session*, int32_t id, uint32_t code, void* ud) {
    auto* s = From(ud);
    auto& r = s->owner->results_[id];
    r.closed = true;
    r.rst_code = code;
    s->open--;
    return 0;
  }
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    if (frame->hd.type == NGHTTP2_GOAWAY) From(ud)->owner->goaway_ = true;
    // An ACK merely answers our own SETTINGS; the flag stands for the server's.
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
      From(ud)->owner->settings_ = true;
    }
    return 0;
  }
  // Hands out the body piece by piece. With len 16384, a body of 40000 bytes goes as 16384, 16384
  // and 7232, and the last piece carries the EOF flag that ends the request.
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* b = static_cast<Body*>(source->ptr);
    size_t n = std::min(len, b->data.size() - b->sent);
    std::copy_n(b->data.data() + b->sent, n, buf);
    b->sent += n;
    if (b->sent == b->data.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

RawH2Client::RawH2Client(std::unique_ptr<Conn> conn) : impl_(std::make_unique<Impl>()) {
  impl_->conn = std::move(conn);
  impl_->owner = this;
  nghttp2_session_callbacks* cb;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_header_callback(cb, Impl::OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, Impl::OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, Impl::OnClose);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, Impl::OnFrame);
  // The peer's stream limit is ignored on purpose: this client exists to exceed it.
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  // This holds until the server's SETTINGS arrive and replace it, which is why Settle alters them
  // too.
  nghttp2_option_set_peer_max_concurrent_streams(opt, 1u << 30);
  // The session keeps its own copy of the callbacks and options, so both are freed right after.
  nghttp2_session_client_new2(&impl_->h2, cb, impl_.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  // SETTINGS has to be the first frame a client sends, so it is queued before any request can be.
  nghttp2_submit_settings(impl_->h2, NGHTTP2_FLAG_NONE, nullptr, 0);
}

// Sends no GOAWAY; the server just sees the connection end.
RawH2Client::~RawH2Client() {
  nghttp2_session_del(impl_->h2);
  impl_->conn->Close();
}

// Queues one call and returns its stream id, or a negative nghttp2 error code. An empty timeout
// leaves out grpc-timeout.
int32_t RawH2Client::Submit(const std::string& path, const std::string& message,
                            const std::string& timeout) {
  // HTTP/2 requires the names with a colon to come before the ordinary ones.
  std::vector<std::pair<std::string, std::string>> h = {{":method", "POST"},
                                                        {":scheme", "https"},
                                                        {":path", path},
                                                        {":authority", "localhost"},
                                                        {"content-type", "application/grpc"},
                                                        {"te", "trailers"}};
  if (!timeout.empty()) h.emplace_back("grpc-timeout", timeout);
  std::vector<nghttp2_nv> nva;
  // The entries point into h. Without a no-copy flag nghttp2 copies them on submit, so h may go
  // away afterwards.
  for (auto& [k, v] : h) {
    nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()),
                   k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  auto body = std::make_unique<Impl::Body>();
  body->data = wire::FrameMessage(message);
  nghttp2_data_provider dp;
  dp.source.ptr = body.get();
  dp.read_callback = Impl::ReadBody;
  int32_t id = nghttp2_submit_request(impl_->h2, nullptr, nva.data(), nva.size(), &dp, nullptr);
  // On failure the body is freed here and nothing is counted, so Run does not wait for a stream
  // that never opened.
  if (id > 0) {
    impl_->bodies[id] = std::move(body);
    impl_->open++;
    // Creates an empty result, so the stream has an entry even if no answer comes.
    results_[id];
  }
  return id;
}

// Exchanges SETTINGS with the server. Flushing comes before the check, so our acknowledgement has
// been sent by the time this returns.
Error RawH2Client::Settle() {
  uint8_t buf[16384];
  bool first = true;
  for (;;) {
    if (Error err = FlushSession(impl_->h2, *impl_->conn)) return err;
    if (settings_) return {};
    auto n = impl_->conn->Read(buf);
    if (!n) return n.error();
    // The server's first frame is its SETTINGS. Its stream limit is hidden from nghttp2 here,
    // which would otherwise hold requests back to honour it.
    if (first && *n >= 9 && buf[3] == NGHTTP2_SETTINGS) {
      // A frame header is 9 bytes, with a 24-bit length in the first three and the type in the
      // fourth. Entries of 6 bytes follow, a 16-bit id and a 32-bit value: length bytes 0, 0, 12
      // mean two entries, at offsets 9 and 15. The loop stays within both the frame and the bytes
      // read.
      size_t len = (size_t{buf[0]} << 16) | (size_t{buf[1]} << 8) | buf[2];
      for (size_t off = 9; off + 6 <= 9 + len && off + 6 <= *n; off += 6) {
        if (buf[off] == 0 && buf[off + 1] == NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) {
          // Makes the value 0x7fffffff, high byte first.
          buf[off + 2] = 0x7f;
          buf[off + 3] = buf[off + 4] = buf[off + 5] = 0xff;
        }
      }
    }
    // Later reads may begin in the middle of a frame, so they are passed on unchanged.
    first = false;
    if (nghttp2_session_mem_recv(impl_->h2, buf, *n) < 0) return Error::Msg("http2 failure");
  }
}

// Works until the submitted streams have closed. Each round flushes before it reads, so that
// window updates and acknowledgements which the server may be waiting for go out first. If the
// connection fails earlier, the error is returned and the results gathered so far remain.
Error RawH2Client::Run() {
  uint8_t buf[16384];
  for (;;) {
    if (Error err = FlushSession(impl_->h2, *impl_->conn)) return err;
    if (impl_->open == 0) return {};
    auto n = impl_->conn->Read(buf);
    if (!n) return n.error();
    if (nghttp2_session_mem_recv(impl_->h2, buf, *n) < 0) return Error::Msg("http2 failure");
  }
}

std::string EncodeFrame(uint8_t type, uint8_t flags, int32_t stream, std::string_view payload) {
  std::string f;
  size_t n = payload.size();
  f.push_back(static_cast<char>((n >> 16) & 0xff));
  f.push_back(static_cast<char>((n >> 8) & 0xff));
  f.push_back(static_cast<char>(n & 0xff));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  auto id = static_cast<uint32_t>(stream);
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>((id >> shift) & 0xff));
  f.append(payload);
  return f;
}

std::string ClientPreface(const std::vector<std::pair<uint16_t, uint32_t>>& settings) {
  std::string p;
  for (auto [id, v] : settings) {
    p.push_back(static_cast<char>(id >> 8));
    p.push_back(static_cast<char>(id & 0xff));
    for (int shift = 24; shift >= 0; shift -= 8)
      p.push_back(static_cast<char>((v >> shift) & 0xff));
  }
  return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + EncodeFrame(NGHTTP2_SETTINGS, 0, 0, p);
}

std::string HpackInt(uint8_t first, int prefix_bits, size_t value) {
  size_t max = (size_t{1} << prefix_bits) - 1;
  std::string out;
  if (value < max) {
    out.push_back(static_cast<char>(first | value));
    return out;
  }
  out.push_back(static_cast<char>(first | max));
  value -= max;
  while (value >= 128) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

std::string HpackLiteral(std::string_view name, std::string_view value, bool index) {
  std::string out = index ? std::string(1, '\x40') : std::string(1, '\0');
  out += HpackInt(0, 7, name.size());
  out += name;
  out += HpackInt(0, 7, value.size());
  out += value;
  return out;
}

std::string RequestBlock(std::string_view path) {
  // :method POST and :scheme https by static index; the rest as literals.
  std::string b = "\x83\x87";
  b += HpackLiteral(":path", path, false);
  b += HpackLiteral(":authority", "localhost", false);
  b += HpackLiteral("content-type", "application/grpc", false);
  b += HpackLiteral("te", "trailers", false);
  return b;
}

std::optional<uint32_t> SettingOf(const Frame& settings, uint16_t id) {
  const auto* p = reinterpret_cast<const uint8_t*>(settings.payload.data());
  for (size_t off = 0; off + 6 <= settings.payload.size(); off += 6) {
    if (((p[off] << 8) | p[off + 1]) == id) {
      return (uint32_t{p[off + 2]} << 24) | (uint32_t{p[off + 3]} << 16) |
             (uint32_t{p[off + 4]} << 8) | p[off + 5];
    }
  }
  return std::nullopt;
}

Error FrameConn::Send(std::string_view bytes) {
  return WriteAll(*conn_, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

Result<Frame> FrameConn::Next(std::chrono::steady_clock::duration wait) {
  conn_->SetReadDeadline(Clock::now() + wait);
  for (;;) {
    if (buf_.size() >= 9) {
      const auto* h = reinterpret_cast<const uint8_t*>(buf_.data());
      size_t len = (size_t{h[0]} << 16) | (size_t{h[1]} << 8) | h[2];
      if (buf_.size() >= 9 + len) {
        Frame f;
        f.type = h[3];
        f.flags = h[4];
        f.stream = static_cast<int32_t>(
            ((uint32_t{h[5]} << 24) | (uint32_t{h[6]} << 16) | (uint32_t{h[7]} << 8) | h[8]) &
            0x7fffffff);
        f.payload = buf_.substr(9, len);
        buf_.erase(0, 9 + len);
        return f;
      }
    }
    uint8_t tmp[16384];
    auto n = conn_->Read(tmp);
    if (!n) return Fail(n.error());
    buf_.append(reinterpret_cast<const char*>(tmp), *n);
  }
}

Result<Frame> FrameConn::Until(const std::function<bool(const Frame&)>& want,
                               std::chrono::steady_clock::duration wait) {
  auto end = Clock::now() + wait;
  for (;;) {
    auto left = end - Clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return Fail(Error::Msg("no such frame in time"));
    }
    auto f = Next(left);
    if (!f) return f;
    if (f->type == NGHTTP2_SETTINGS && (f->flags & NGHTTP2_FLAG_ACK) == 0) {
      if (Error err = Send(EncodeFrame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, "")))
        return Fail(err);
    }
    if (f->type == NGHTTP2_PING && (f->flags & NGHTTP2_FLAG_ACK) == 0) {
      if (Error err = Send(EncodeFrame(NGHTTP2_PING, NGHTTP2_FLAG_ACK, 0, f->payload))) {
        return Fail(err);
      }
    }
    if (want(*f)) return f;
  }
}

}  // namespace moxel::rpc::testing
