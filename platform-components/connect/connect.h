// A unary Connect-protocol client over HTTP (libcurl): binary ("proto") and JSON ("json")
// codecs, request headers, the call's deadline in the timeout header, and failures as a typed
// CallError with a Connect code, the server's message and the error details.
//
// A failure to reach or talk to the server (refused connection, name lookup, TLS, reset) is a
// CallError with code kUnavailable whose cause is the network error (a refused connection keeps
// a SysError with ECONNREFUSED in the chain); an expired deadline is kDeadlineExceeded; an error
// without a code is kUnknown.
//
// Thread-safety: an HTTPClient and a Client may be used by many threads at once.
#ifndef COBBLE_PLATFORM_COMPONENTS_CONNECT_CONNECT_H_
#define COBBLE_PLATFORM_COMPONENTS_CONNECT_CONNECT_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"

namespace cobble::connect {

// Numbered as in gRPC.
enum class Code : int {
  kOK = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// "unavailable", "deadline_exceeded", ...; "code_N" for numbers outside the table.
std::string CodeName(Code code);
// The code for a name as the protocol writes it; kUnknown for anything else.
Code CodeFromName(std::string_view name);

// One error detail: the full message type name and its binary encoding.
struct ErrorDetail {
  std::string type;   // e.g. "cobbleward.registry.v1.ErrorDetail"
  std::string value;  // encoded bytes
};

// A failed call. Text: CodeName(code) + ": " + message (just the code name when the message is
// empty). Unwrap gives the network or context error that caused it, when there is one.
class CallError : public ErrorImpl {
 public:
  CallError(Code code, std::string message, std::vector<ErrorDetail> details = {},
            Error cause = Error())
      : code_(code), message_(std::move(message)), details_(std::move(details)), cause_(cause) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override;

  Code code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::vector<ErrorDetail>& details() const { return details_; }

 private:
  Code code_;
  std::string message_;
  std::vector<ErrorDetail> details_;
  Error cause_;
};

// The code of the first CallError in the chain; kOK for success, kUnknown when the chain holds
// no CallError.
Code CodeOf(const Error& err);

enum class Codec { kProto, kJSON };  // content types "application/proto", "application/json"

std::string_view ContentType(Codec codec);
// The codec of a Content-Type value (parameters and letter case ignored); nullopt for others.
std::optional<Codec> CodecFromContentType(std::string_view content_type);

// The message as the codec writes it: binary, or canonical JSON (lowerCamelCase names, default
// values left out). Fails only for a message the codec cannot express.
Result<std::string> Encode(Codec codec, const google::protobuf::Message& msg);
// Parses `data` into *msg (cleared first). JSON ignores unknown fields, and an empty JSON body
// is an error; an empty binary body is the default message. Errors read "connect: decode ...".
Error Decode(Codec codec, std::string_view data, google::protobuf::Message* msg);

// The HTTP status a server answers with for `code` (canceled 499, unknown 500,
// invalid_argument 400, ...); 200 for kOK.
int HTTPStatusFor(Code code);
// The code a client infers from a non-200 status whose body is not a Connect error: 400
// internal, 401 unauthenticated, 403 permission_denied, 404 unimplemented, 429/502/503/504
// unavailable, anything else unknown.
Code CodeFromHTTPStatus(int status);

// The Connect error body: {"code":...,"message":...,"details":[{"type":...,"value":...}]} with
// unpadded standard base64 values; "message" and "details" are left out when empty.
std::string EncodeErrorBody(Code code, std::string_view message,
                            const std::vector<ErrorDetail>& details);
// Parses a Connect error body. nullopt when `body` is not a JSON object with a text "code"
// (the caller then infers the code from the status). A code name outside the table reads as
// kUnknown. Detail values are accepted in standard or URL-safe base64, padded or not; a detail
// whose type or value is unusable is left out.
std::optional<CallError> DecodeErrorBody(std::string_view body);

// Opens the connection for one HTTP request when the transport must not dial by itself (the
// there admission dials through the tunnel). Called once per request.
using DialFunc = std::function<Result<ConnPtr>(const Context& ctx)>;

struct HTTPConfig {
  // PEM file of trusted CAs used instead of the system trust store when set.
  std::string ca_file{};
  // When set, every request is carried over a connection from this function, as plain
  // HTTP/1.1 with keep-alives off, whatever the URL's host says.
  DialFunc dial{};
  // Minimum TLS version is 1.3, certificates are always verified, HTTP/2 is used when the
  // server offers it, no proxy is used whatever the environment says, and connections are
  // reused between calls. None of that is configurable.
};

// The HTTP client a Client sends through. Owns a connection pool.
class HTTPClient {
 public:
  explicit HTTPClient(HTTPConfig cfg = {});
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  struct Impl;
  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// A client for one procedure.
class Client {
 public:
  // base_url has its trailing "/" characters trimmed; procedure is "/pkg.Service/Method".
  Client(std::shared_ptr<HTTPClient> http, std::string base_url, std::string procedure,
         Codec codec);

  // POSTs `request` and decodes the answer into `response`. Blocks until the answer, the
  // context's end (kCanceled / kDeadlineExceeded, with the context error in the chain) or a
  // transport failure (kUnavailable). The context's deadline travels in the
  // "Connect-Timeout-Ms" header.
  Error CallUnary(const Context& ctx, const google::protobuf::Message& request,
                  google::protobuf::Message* response, const Headers& headers = {}) const;

  // CallUnary for a caller that writes and reads its messages itself (the JSON codec through
  // the schemas' reflection builds their descriptors first: a millisecond of a short run):
  // `body` is the request in the client's codec, and the result the answer's body as it came.
  // The same failures, but for a body that does not decode, which is the caller's to find.
  Result<std::string> CallUnaryRaw(const Context& ctx, std::string body,
                                   const Headers& headers = {}) const;

  const std::string& url() const { return url_; }

 private:
  Result<std::string> post(const Context& ctx, std::string body, const Headers& headers) const;

  std::shared_ptr<HTTPClient> http_;
  std::string url_;
  Codec codec_;
};

}  // namespace cobble::connect

#endif  // COBBLE_PLATFORM_COMPONENTS_CONNECT_CONNECT_H_
