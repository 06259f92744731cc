// The libcurl transport. Calls take a pooled (multi, easy) pair, so consecutive calls reuse
// the pair's open connections (and HTTP/2 sessions) while concurrent calls use pairs of their
// own; name lookups and TLS sessions are shared by all. Each transfer is driven by
// curl_multi_poll, which also waits on the context's descriptor, so a cancelled or expired
// context stops the transfer at once rather than at curl's next progress tick. libcurl itself is
// opened at the first transfer (see internal::Curl).
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/format.h"
#include "platform-components/connect/internal.h"

namespace cobble::connect {

namespace internal {
namespace {

// The ABI the headers describe: libcurl 7.16 and later all carry soname version 4.
constexpr const char* kCurlLibrary = "libcurl.so.4";

// Points *fn at `name` in `lib`; a name that is not there goes to *missing (the first only).
template <typename F>
void Resolve(void* lib, const char* name, F* fn, std::string* missing) {
  *fn = reinterpret_cast<F>(dlsym(lib, name));
  if (*fn == nullptr && missing->empty()) *missing = name;
}

Result<const CurlAPI*> OpenCurl() {
  void* lib = dlopen(kCurlLibrary, RTLD_LAZY | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    return Errorf("connect: load libcurl: %s", why != nullptr ? why : kCurlLibrary);
  }
  static CurlAPI api;
  std::string missing;
  Resolve(lib, "curl_global_init", &api.global_init, &missing);
  Resolve(lib, "curl_easy_init", &api.easy_init, &missing);
  Resolve(lib, "curl_easy_setopt", &api.easy_setopt, &missing);
  Resolve(lib, "curl_easy_getinfo", &api.easy_getinfo, &missing);
  Resolve(lib, "curl_easy_reset", &api.easy_reset, &missing);
  Resolve(lib, "curl_easy_cleanup", &api.easy_cleanup, &missing);
  Resolve(lib, "curl_easy_strerror", &api.easy_strerror, &missing);
  Resolve(lib, "curl_multi_init", &api.multi_init, &missing);
  Resolve(lib, "curl_multi_add_handle", &api.multi_add_handle, &missing);
  Resolve(lib, "curl_multi_remove_handle", &api.multi_remove_handle, &missing);
  Resolve(lib, "curl_multi_perform", &api.multi_perform, &missing);
  Resolve(lib, "curl_multi_poll", &api.multi_poll, &missing);
  Resolve(lib, "curl_multi_info_read", &api.multi_info_read, &missing);
  Resolve(lib, "curl_multi_cleanup", &api.multi_cleanup, &missing);
  Resolve(lib, "curl_share_init", &api.share_init, &missing);
  Resolve(lib, "curl_share_setopt", &api.share_setopt, &missing);
  Resolve(lib, "curl_share_cleanup", &api.share_cleanup, &missing);
  Resolve(lib, "curl_slist_append", &api.slist_append, &missing);
  Resolve(lib, "curl_slist_free_all", &api.slist_free_all, &missing);
  if (!missing.empty()) return Errorf("connect: load libcurl: %s: no %s", kCurlLibrary, missing);
  if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Errorf("connect: load libcurl: global init failed (code %d)", static_cast<int>(rc));
  }
  return &api;
}

}  // namespace

Result<const CurlAPI*> Curl() {
  static const Result<const CurlAPI*> api = OpenCurl();  // thread-safe, once per process
  return api;
}

}  // namespace internal

namespace {

using internal::CurlAPI;

// Idle pairs kept for reuse; more are closed when returned.
constexpr size_t kMaxIdle = 8;
// Upper bound of one poll. The context's descriptor and curl's own timers wake it earlier;
// this only bounds a lost wake-up.
constexpr int kPollMs = 1000;

struct Sink {
  std::string* body;
  bool too_large = false;
};

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  if (sink->body->size() + len > internal::kMaxResponseBody) {
    sink->too_large = true;
    return 0;  // curl then fails the transfer with a write error
  }
  sink->body->append(data, len);
  return len;
}

struct SList {
  explicit SList(const CurlAPI& api) : curl(api) {}
  ~SList() { curl.slist_free_all(list); }
  void Add(const std::string& line) { list = curl.slist_append(list, line.c_str()); }

  const CurlAPI& curl;
  curl_slist* list = nullptr;
};

std::string HeaderLine(const std::string& name, const std::string& value) {
  // "Name;" is curl's way to send a header with an empty value ("Name:" would remove it).
  return value.empty() ? name + ";" : name + ": " + value;
}

long RemainingMs(const Context& ctx) {
  auto deadline = ctx.Deadline();
  if (!deadline) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline -
                                                                  std::chrono::steady_clock::now())
                .count();
  return static_cast<long>(std::max<int64_t>(ms, 1));
}

}  // namespace

HTTPClient::HTTPClient(HTTPConfig cfg) : impl_(std::make_unique<Impl>(std::move(cfg))) {}
HTTPClient::~HTTPClient() = default;

HTTPClient::Impl::Impl(HTTPConfig cfg) : cfg_(std::move(cfg)) {}

HTTPClient::Impl::~Impl() {
  if (curl_ == nullptr) return;  // no transfer ever ran
  MutexLock lock(mu_);
  for (internal::Transfer& t : idle_) {
    curl_->multi_cleanup(t.multi);
    curl_->easy_cleanup(t.easy);
  }
  idle_.clear();
  curl_->share_cleanup(share_);
}

Error HTTPClient::Impl::Ready() {
  std::call_once(ready_, [this] {
    Result<const CurlAPI*> api = internal::Curl();
    if (!api.ok()) {
      ready_err_ = internal::Unavailable(api.err());
      return;
    }
    CURLSH* share = (*api)->share_init();
    if (share == nullptr) abort();  // out of memory
    (*api)->share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::LockShare);
    (*api)->share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::UnlockShare);
    (*api)->share_setopt(share, CURLSHOPT_USERDATA, this);
    (*api)->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    (*api)->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    share_ = share;
    curl_ = *api;
  });
  return ready_err_;
}

void HTTPClient::Impl::LockShare(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<Impl*>(self)->share_mu_[data].lock();
}

void HTTPClient::Impl::UnlockShare(CURL*, curl_lock_data data, void* self) {
  static_cast<Impl*>(self)->share_mu_[data].unlock();
}

internal::Transfer HTTPClient::Impl::Acquire() {
  {
    MutexLock lock(mu_);
    if (!idle_.empty()) {
      internal::Transfer t = idle_.back();
      idle_.pop_back();
      return t;
    }
  }
  internal::Transfer t{curl_->multi_init(), curl_->easy_init()};
  if (t.multi == nullptr || t.easy == nullptr) abort();  // out of memory
  return t;
}

void HTTPClient::Impl::Release(internal::Transfer t) {
  {
    MutexLock lock(mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(t);
      return;
    }
  }
  curl_->multi_cleanup(t.multi);
  curl_->easy_cleanup(t.easy);
}

Result<internal::RawResponse> HTTPClient::Impl::Do(const Context& ctx,
                                                   const internal::RawRequest& req) {
  if (cfg_.dial) return internal::DoOverConn(ctx, cfg_.dial, req);
  RETURN_IF_ERROR(Ready());
  internal::Transfer t = Acquire();
  Result<internal::RawResponse> resp = Perform(t, ctx, req);
  Release(t);
  return resp;
}

namespace {

void SetOptions(const CurlAPI& curl, CURL* e, const HTTPConfig& cfg, CURLSH* share,
                const internal::RawRequest& req, const SList& headers, long timeout_ms) {
  // The loaded function under the library's own name, so the option calls read as usual.
  auto curl_easy_setopt = curl.easy_setopt;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "cobble-ssh");
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");  // every coding curl can decode
  curl_easy_setopt(
      e, CURLOPT_SSLVERSION,
      static_cast<long>(CURL_SSLVERSION_TLSv1_3) | static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!cfg.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, cfg.ca_file.c_str());
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Both, so that no proxy variable of the environment is ever used.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  if (timeout_ms > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
}

// Runs the transfer until it completes or the context ends. Returns false when the context
// ended first; otherwise *rc is the transfer's result.
bool Drive(const CurlAPI& curl, const internal::Transfer& t, const Context& ctx, CURLcode* rc) {
  curl.multi_add_handle(t.multi, t.easy);
  int done_fd = ctx.DoneFd();
  curl_waitfd extra{};
  extra.fd = done_fd;
  extra.events = CURL_WAIT_POLLIN;
  bool finished = false;
  *rc = CURLE_OK;
  while (!finished && !ctx.Done()) {
    int running = 0;
    CURLMcode mc = curl.multi_perform(t.multi, &running);
    if (mc != CURLM_OK) {
      *rc = CURLE_FAILED_INIT;
      finished = true;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl.multi_info_read(t.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        *rc = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    curl.multi_poll(t.multi, done_fd >= 0 ? &extra : nullptr, done_fd >= 0 ? 1 : 0, kPollMs,
                    nullptr);
  }
  // Removing an unfinished transfer makes curl close its connection; a finished one returns
  // its connection to the cache.
  curl.multi_remove_handle(t.multi, t.easy);
  return finished;
}

Error TransferFailure(const CurlAPI& curl, const Context& ctx, CURL* e, CURLcode rc,
                      const char* errbuf, const std::string& url, bool body_too_large) {
  if (rc == CURLE_OPERATION_TIMEDOUT && ctx.Deadline()) {
    // The transfer timeout is the context's deadline, so this is that deadline passing.
    // Without a deadline only curl's own connect timeout can expire: a failure to connect.
    return internal::ContextFailure(url, ctx.Err() ? ctx.Err() : ErrDeadlineExceeded);
  }
  if (rc == CURLE_WRITE_ERROR && body_too_large) {
    return internal::Unavailable(Errorf("connect: POST %s: response body exceeds %d bytes", url,
                                        internal::kMaxResponseBody));
  }
  std::string text = errbuf[0] != '\0' ? errbuf : curl.easy_strerror(rc);
  long os_errno = 0;
  curl.easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
  if (os_errno != 0) {
    return internal::Unavailable(
        Errorf("connect: POST %s: %s: %w", url, text, SysError::From(static_cast<int>(os_errno))));
  }
  return internal::Unavailable(Errorf("connect: POST %s: %s", url, text));
}

}  // namespace

Result<internal::RawResponse> HTTPClient::Impl::Perform(internal::Transfer t, const Context& ctx,
                                                        const internal::RawRequest& req) {
  const CurlAPI& curl = *curl_;
  auto curl_easy_setopt = curl.easy_setopt;  // as in SetOptions
  CURL* e = t.easy;
  curl.easy_reset(e);  // keeps the multi's connections and the shared caches
  SList headers(curl);
  for (const auto& [name, value] : internal::ProtocolHeaders(ctx, req)) {
    headers.Add(HeaderLine(name, value));
  }
  headers.Add("Expect:");  // no 100-continue round trip before the body
  for (const auto& [name, value] : req.headers) headers.Add(HeaderLine(name, value));

  char errbuf[CURL_ERROR_SIZE] = {};
  internal::RawResponse resp;
  SetOptions(curl, e, cfg_, share_, req, headers, RemainingMs(ctx));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &WriteBody);
  Sink sink{&resp.body};
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);

  CURLcode rc;
  bool finished = Drive(curl, t, ctx, &rc);
  // The buffers above die with this frame; the idle handle must not point at them.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  Error ctx_err = ctx.Err();
  if (!finished || (rc != CURLE_OK && ctx_err)) return internal::ContextFailure(req.url, ctx_err);
  if (rc != CURLE_OK) {
    return TransferFailure(curl, ctx, e, rc, errbuf, req.url, sink.too_large);
  }
  curl.easy_getinfo(e, CURLINFO_RESPONSE_CODE, &resp.status);
  char* ct = nullptr;
  curl.easy_getinfo(e, CURLINFO_CONTENT_TYPE, &ct);
  if (ct != nullptr) resp.content_type = ct;
  return resp;
}

}  // namespace cobble::connect
