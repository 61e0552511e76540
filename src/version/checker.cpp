#include "version/checker.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <utility>

#include "base/format.h"
#include "log/logger.h"
#include "metrics/registry.h"
#include "metrics/timed.h"

namespace moxel::version {

namespace {

metrics::Scope& Mon() {
  static metrics::Scope& scope = metrics::Default().Scope("version");
  return scope;
}

// Start-up of libcurl's global state, once, before any thread uses it.
void CurlGlobalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

// Called by libcurl for each piece of the body; returning anything other than size * n would abort
// the transfer.
size_t CollectBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Wakes a transfer's poll when the context ends. The context may call it after the transfer has
// finished, so the handle is cleared (under mu) before the transfer is cleaned up.
struct Waker {
  std::mutex mu;
  // Null once the transfer is over; read and written only under mu after the callback is
  // registered.
  CURLM* multi = nullptr;
};

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// One GET of url bound to ctx, the whole exchange limited to `limit` (zero: no limit). Returns
// the body whatever the status code.
Result<std::string> HttpGet(const Context& ctx, const std::string& url, Duration limit) {
  CurlGlobalInit();
  // Declared before multi and therefore destroyed after it; the handle is detached from multi
  // explicitly before either goes.
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return Fail(Error::Msg("http client: out of memory"));
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for timeouts, which would be unsuitable in a program with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, CollectBody);
  // libcurl keeps raw pointers to body and errbuf, so both must stay in place until the transfer
  // ends.
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // Like a browser-grade client: follow a few redirects, over HTTP(S) only.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  if (limit > Duration::zero()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    // A limit under one millisecond is cut to 0, which libcurl takes as no limit at all, so 500
    // microseconds is raised to 1 ms.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms, 1)));
  }
  curl_multi_add_handle(multi.get(), e);

  // Shared with the callback, so the mutex and pointer outlive this function if the context calls
  // late.
  auto waker = std::make_shared<Waker>();
  waker->multi = multi.get();
  uint64_t token = ctx.OnDone([waker] {
    std::lock_guard lock(waker->mu);
    if (waker->multi != nullptr) curl_multi_wakeup(waker->multi);
  });
  // Taking mu waits for a wakeup in progress, and a later callback finds null and does nothing.
  // The callback is removed before mu is locked, so this thread never holds mu while calling into
  // the context.
  auto unhook = [&] {
    ctx.RemoveCallback(token);
    std::lock_guard lock(waker->mu);
    waker->multi = nullptr;
  };

  Error err;
  for (;;) {
    // Tested before each step, so a context that has already ended sends no request.
    if (Error done = ctx.Err()) {
      err = done;
      break;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      err = Error::New("http client: %s", curl_multi_strerror(mc));
      break;
    }
    // With a single transfer added, zero running means it has finished, and its result is in the
    // message queue.
    if (running == 0) {
      int left = 0;
      CURLMsg* msg = curl_multi_info_read(multi.get(), &left);
      CURLcode rc = msg != nullptr && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_OK;
      if (rc != CURLE_OK) {
        err = Error::New("Get %q: %s", url, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
      }
      break;
    }
    // Returns on socket activity, on the waker's call or after 1000 ms, whichever is first, and
    // then the context is tested again.
    mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      err = Error::New("http client: %s", curl_multi_strerror(mc));
      break;
    }
  }
  // Must precede the clean-up of multi, or a late callback could wake a destroyed handle.
  unhook();
  curl_multi_remove_handle(multi.get(), e);
  if (err) return Fail(err);
  return body;
}

}  // namespace

// Loop is declared before config_ and so is initialised first, reading the interval before config
// is moved.
Service::Service(Config config, Info info, std::string service)
    : Loop(config.CheckInterval),
      config_(std::move(config)),
      info_(std::move(info)),
      service_(std::move(service)) {}

Error Service::CheckVersion(const Context& ctx) {
  return metrics::Timed(Mon(), "CheckVersion", [&]() -> Error {
    if (checkVersion(ctx)) return {};
    return Error::New("outdated software version (%v), please update", info_.Version.String());
  });
}

// Blocks until some check has finished and takes no context, so CheckVersion or Run must be called
// by someone.
bool Service::IsAllowed() {
  checked_.Wait();
  std::lock_guard lock(mu_);
  return allowed_;
}

Error Service::Run(const Context& ctx) {
  return metrics::Timed(Mon(), "Run", [&]() -> Error {
    if (!checked_.Released()) {
      if (Error err = CheckVersion(ctx)) return err;
    }
    return Loop.Run(ctx, [this](const Context& c) {
      checkVersion(c);
      return Error{};
    });
  });
}

bool Service::checkVersion(const Context& ctx) {
  auto task = Mon().Task("checkVersion");
  auto finish = [&](bool allowed) {
    {
      std::lock_guard lock(mu_);
      allowed_ = allowed;
    }
    checked_.Release();
    return allowed;
  };
  // An empty address is the operator's way to turn the check off: nothing to ask, nothing
  // to report.
  if (!info_.Release || config_.ServerAddress.empty()) return finish(true);

  log::Logger logger = log::L();
  auto answer = queryVersionFromControlServer(ctx);
  if (!answer) {
    // The command goes on as allowed; a warning, since an error line on every command that
    // cannot reach the server would teach users to ignore error lines.
    logger.Warn(Format("Failed to do periodic version check: %s", answer.error().String()));
    return finish(true);
  }
  SemVer minimum = getFieldString(*answer, service_);
  logger.Debug(Format("allowed minimum version from control server is: %s", minimum.String()));
  if (minimum.IsZero()) {
    logger.Error("no version from control server, accepting to run");
    return finish(true);
  }
  if (info_.Version >= minimum) {
    logger.Info(Format("running on version %s", info_.Version.String()));
    return finish(true);
  }
  logger.Error(Format("running on not allowed/outdated version %s", info_.Version.String()));
  return finish(false);
}

Result<AllowedVersions> Service::queryVersionFromControlServer(const Context& ctx) {
  return metrics::Timed(Mon(), "queryVersionFromControlServer", [&]() -> Result<AllowedVersions> {
    auto body = HttpGet(ctx, config_.ServerAddress, config_.RequestTimeout);
    if (!body) return Fail(body.error());
    return ParseAllowedVersions(*body);
  });
}

Error CheckProcessVersion(const Context& ctx, const Config& config, const Info& info,
                          std::string_view service) {
  return metrics::Timed(Mon(), "CheckProcessVersion", [&] {
    Service s(config, info, std::string(service));
    return s.CheckVersion(ctx);
  });
}

}  // namespace moxel::version
