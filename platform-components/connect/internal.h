// Pieces shared by the call layer and the two transports (libcurl, and HTTP/1.1 over a dialled
// connection). Not part of the package's interface.
#ifndef COBBLE_PLATFORM_COMPONENTS_CONNECT_INTERNAL_H_
#define COBBLE_PLATFORM_COMPONENTS_CONNECT_INTERNAL_H_

#include <curl/curl.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform-components/connect/connect.h"
#include "platform-components/connect/http1.h"

namespace cobble::connect::internal {

// 16 MiB: far above any message these services exchange, low enough that a misbehaving server
// cannot make the client hold unbounded memory.
inline constexpr size_t kMaxResponseBody = 16 * 1024 * 1024;

struct RawRequest {
  std::string url;
  std::string content_type;
  Headers headers;  // the caller's; checked free of CR, LF and NUL
  std::string body;
};

struct RawResponse {
  long status = 0;
  std::string content_type;
  std::string body;
};

// A kCanceled or kDeadlineExceeded CallError (as `ctx_err` says) with `ctx_err` in the chain.
Error ContextFailure(const std::string& url, const Error& ctx_err);
// A kUnavailable CallError whose message is `cause`'s text and whose cause is `cause`.
Error Unavailable(const Error& cause);
// The protocol headers every request carries before the caller's: Content-Type,
// Connect-Protocol-Version and, when the context has a deadline, Connect-Timeout-Ms.
Headers ProtocolHeaders(const Context& ctx, const RawRequest& req);

// One request over a connection from `dial`, as plain HTTP/1.1 with "Connection: close".
// Blocks until the answer or the context's end (the connection is closed then).
Result<RawResponse> DoOverConn(const Context& ctx, const DialFunc& dial, const RawRequest& req);

// The libcurl functions the transport calls. The library is opened on the first transfer, not
// at program start: a process that never sends a request over HTTP (a run served from its
// caches, a tunnel broker) then never maps libcurl and the thirty-odd libraries it pulls in,
// which otherwise cost every run their loading, relocation and constructors.
struct CurlAPI {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// The process's libcurl, opened and globally initialised once (thread-safe; later calls return
// the first outcome). Fails with "connect: load libcurl: ..." when the library or one of its
// functions cannot be found; the library is never closed.
Result<const CurlAPI*> Curl();

// An easy handle inside a multi handle of its own: the multi holds the connection cache, so a
// pooled pair keeps its connections for the next call, and the multi's poll can also wait on
// the context's descriptor.
struct Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

}  // namespace cobble::connect::internal

namespace cobble::connect {

struct HTTPClient::Impl {
  explicit Impl(HTTPConfig cfg);
  ~Impl();

  // Sends one request; a transport failure or the context's end is a CallError.
  Result<internal::RawResponse> Do(const Context& ctx, const internal::RawRequest& req);

 private:
  // Opens libcurl and makes the share on the first call; its outcome is kept.
  Error Ready();
  internal::Transfer Acquire();
  void Release(internal::Transfer t);
  Result<internal::RawResponse> Perform(internal::Transfer t, const Context& ctx,
                                        const internal::RawRequest& req);

  static void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void UnlockShare(CURL*, curl_lock_data data, void* self);

  // Constant after construction.
  const HTTPConfig cfg_;

  // Set once, by Ready, and only read after it returned.
  std::once_flag ready_;
  Error ready_err_;
  const internal::CurlAPI* curl_ = nullptr;
  CURLSH* share_ = nullptr;  // name lookups and TLS sessions, shared by every pooled handle

  std::mutex share_mu_[CURL_LOCK_DATA_LAST];  // one per shared data kind, taken by curl

  Mutex mu_;  // guards the pool; never held during a transfer
  std::vector<internal::Transfer> idle_ GUARDED_BY(mu_);
};

}  // namespace cobble::connect

#endif  // COBBLE_PLATFORM_COMPONENTS_CONNECT_INTERNAL_H_
