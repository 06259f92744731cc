/*
 * Makes unary Connect calls over HTTP and maps between call codes, their wire names, HTTP statuses
 * and JSON error bodies. CallUnary encodes the request, post checks the headers and hands the
 * bytes to the HTTPClient's implementation, and AnswerBody picks the answer's body or a CallError,
 * which CallUnary then decodes into the response message. A Client changes none of its fields
 * after construction; everything about one call travels in arguments and return values.
 * EncodeErrorBody and DecodeErrorBody are the two ends of the same error format, so a change to
 * one needs the matching change in the other.
 */
#include "platform-components/connect/connect.h"

#include <google/protobuf/util/json_util.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "platform-components/connect/internal.h"

namespace cobble::connect {
namespace {

// Indexed by the numeric value of Code, and CodeFromName casts an index back to a Code, so the
// order must follow the enum exactly.
constexpr const char* kCodeNames[] = {
    "ok",
    "canceled",
    "unknown",
    "invalid_argument",
    "deadline_exceeded",
    "not_found",
    "already_exists",
    "permission_denied",
    "resource_exhausted",
    "failed_precondition",
    "aborted",
    "out_of_range",
    "unimplemented",
    "internal",
    "unavailable",
    "data_loss",
    "unauthenticated",
};
constexpr int kCodeCount = sizeof(kCodeNames) / sizeof(kCodeNames[0]);

constexpr char kBase64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Keeps the bits not yet written in the low end of acc; older ones shift out of the top, which is
// harmless for an unsigned type. For "M" (0x4d) the loop writes 0x4d >> 2 = 19, 'T', and keeps two
// bits.
std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : data) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kBase64Std[(acc >> bits) & 0x3f];
    }
  }
  // The leftover 2 or 4 bits are filled up with zeros on the right: for "M", (0x4d << 4) & 0x3f =
  // 16, 'Q', giving "TQ".
  if (bits > 0) out += kBase64Std[(acc << (6 - bits)) & 0x3f];
  return out;  // unpadded
}

// Accepts both alphabets at once, so one text may even mix '+' with '_'. -1 marks any other
// character, including '=' and line breaks.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Standard or URL-safe alphabet, padding optional; nullopt for anything else.
std::optional<std::string> Base64Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // Four characters carry three bytes; a single one left over has only 6 bits and cannot make a
  // byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = Base64Value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits are dropped unchecked, so "TR" decodes to "M" just as "TQ" does.
  return out;
}

// Cuts parameters and lowers the case, so that "Application/JSON; charset=utf-8" compares equal to
// "application/json". Without a ';', find gives npos and substr keeps the whole text.
std::string MediaType(std::string_view content_type) {
  std::string_view t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  std::string out(t);
  for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// A value outside the table still gets a printable name, such as "code_17", but CodeFromName does
// not turn that back into 17.
std::string CodeName(Code code) {
  int n = static_cast<int>(code);
  if (n >= 0 && n < kCodeCount) return kCodeNames[n];
  return "code_" + std::to_string(n);
}

Code CodeFromName(std::string_view name) {
  // Starts at 1 so that an error body claiming "ok" becomes kUnknown and never a failure that
  // carries the success code.
  for (int i = 1; i < kCodeCount; ++i) {
    if (name == kCodeNames[i]) return static_cast<Code>(i);
  }
  return Code::kUnknown;
}

std::string CallError::Message() const {
  if (message_.empty()) return CodeName(code_);
  return CodeName(code_) + ": " + message_;
}

// An ok cause stands for no cause, so it is left out of the chain.
std::vector<Error> CallError::Unwrap() const {
  if (cause_.ok()) return {};
  return {cause_};
}

Code CodeOf(const Error& err) {
  if (err.ok()) return Code::kOK;
  if (const CallError* ce = As<CallError>(err)) return ce->code();
  return Code::kUnknown;
}

std::string_view ContentType(Codec codec) {
  return codec == Codec::kProto ? "application/proto" : "application/json";
}

std::optional<Codec> CodecFromContentType(std::string_view content_type) {
  std::string media = MediaType(content_type);
  if (media == "application/proto") return Codec::kProto;
  if (media == "application/json") return Codec::kJSON;
  return std::nullopt;
}

Result<std::string> Encode(Codec codec, const google::protobuf::Message& msg) {
  std::string out;
  if (codec == Codec::kProto) {
    if (!msg.SerializeToString(&out)) {
      return Errorf("connect: encode %s: missing required fields", msg.GetTypeName());
    }
    return out;
  }
  auto status = google::protobuf::util::MessageToJsonString(msg, &out);
  if (!status.ok()) {
    return Errorf("connect: encode %s: %s", msg.GetTypeName(), std::string(status.message()));
  }
  return out;
}

Error Decode(Codec codec, std::string_view data, google::protobuf::Message* msg) {
  // Cleared before any check, so old contents are gone even when decoding fails.
  msg->Clear();
  if (codec == Codec::kProto) {
    if (!msg->ParseFromArray(data.data(), static_cast<int>(data.size()))) {
      return Errorf("connect: decode %s: invalid binary message", msg->GetTypeName());
    }
    return Error();
  }
  // Zero bytes are a valid binary message with every field at its default, but they are not JSON;
  // an empty JSON message is "{}".
  if (data.empty()) return Errorf("connect: decode %s: empty JSON body", msg->GetTypeName());
  google::protobuf::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = true;
  auto status = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(data.data(), data.size()), msg, opts);
  if (!status.ok()) {
    return Errorf("connect: decode %s: %s", msg->GetTypeName(), std::string(status.message()));
  }
  return Error();
}

int HTTPStatusFor(Code code) {
  switch (code) {
    case Code::kOK:
      return 200;
    case Code::kCanceled:
      return 499;
    case Code::kInvalidArgument:
    case Code::kFailedPrecondition:
    case Code::kOutOfRange:
      return 400;
    case Code::kDeadlineExceeded:
      return 504;
    case Code::kNotFound:
      return 404;
    case Code::kAlreadyExists:
    case Code::kAborted:
      return 409;
    case Code::kPermissionDenied:
      return 403;
    case Code::kResourceExhausted:
      return 429;
    case Code::kUnimplemented:
      return 501;
    case Code::kUnavailable:
      return 503;
    case Code::kUnauthenticated:
      return 401;
    default:
      return 500;  // unknown, internal, data_loss and anything outside the table
  }
}

// Not the inverse of HTTPStatusFor: kNotFound is sent as 404, but a bare 404 reads as
// kUnimplemented, and 400 as kInternal. AnswerBody therefore uses this only when the body holds no
// decodable error.
Code CodeFromHTTPStatus(int status) {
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

std::string EncodeErrorBody(Code code, std::string_view message,
                            const std::vector<ErrorDetail>& details) {
  nlohmann::json j = nlohmann::json::object();
  j["code"] = CodeName(code);
  if (!message.empty()) j["message"] = std::string(message);
  if (!details.empty()) {
    nlohmann::json list = nlohmann::json::array();
    for (const ErrorDetail& d : details) {
      list.push_back({{"type", d.type}, {"value", Base64Encode(d.value)}});
    }
    j["details"] = std::move(list);
  }
  // Replacement keeps invalid UTF-8 in a message from making the body unwritable.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// A malformed entry is skipped by itself, so one bad detail loses neither the others nor the
// error's code and message.
std::vector<ErrorDetail> DetailsFrom(const nlohmann::json& j) {
  std::vector<ErrorDetail> out;
  auto it = j.find("details");
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& d : *it) {
    if (!d.is_object()) continue;
    auto type = d.find("type");
    auto value = d.find("value");
    if (type == d.end() || !type->is_string() || type->get<std::string>().empty()) continue;
    // Starts as an engaged empty string, so an entry without "value" is kept with empty bytes and
    // the dereference below is valid. A value that is present but not decodable drops the entry.
    std::optional<std::string> bytes = std::string();
    if (value != d.end()) {
      if (!value->is_string()) continue;
      bytes = Base64Decode(value->get<std::string>());
      if (!bytes) continue;
    }
    out.push_back(ErrorDetail{type->get<std::string>(), std::move(*bytes)});
  }
  return out;
}

}  // namespace

std::optional<CallError> DecodeErrorBody(std::string_view body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, unparsable text yields a discarded value, which is not an object either,
  // so an HTML error page ends here.
  if (!j.is_object()) return std::nullopt;
  auto code = j.find("code");
  if (code == j.end() || !code->is_string()) return std::nullopt;
  std::string message;
  auto msg = j.find("message");
  if (msg != j.end() && msg->is_string()) message = msg->get<std::string>();
  // An unrecognised code string still gives a CallError, with kUnknown; the HTTP status is then
  // not consulted.
  return CallError(CodeFromName(code->get<std::string>()), std::move(message), DetailsFrom(j));
}

Client::Client(std::shared_ptr<HTTPClient> http, std::string base_url, std::string procedure,
               Codec codec)
    : http_(std::move(http)), codec_(codec) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  url_ = base_url + procedure;
}

namespace {

Error CallFailure(Code code, std::string message) {
  return Error::Make<CallError>(code, std::move(message));
}

// Turns an HTTP answer into the call's outcome.
// The body of a successful answer in `codec`, or the call's failure.
Result<std::string> AnswerBody(Codec codec, internal::RawResponse resp) {
  if (resp.status == 200) {
    std::optional<Codec> got = CodecFromContentType(resp.content_type);
    // An unrecognised type is nullopt, which also differs from codec, so it is refused like the
    // wrong codec.
    if (got != codec) {
      return CallFailure(Code::kInternal, Sprintf("connect: unexpected response content type %q",
                                                  resp.content_type));
    }
    return std::move(resp.body);
  }
  // Error bodies are JSON whichever codec the call uses, so the content type is not looked at. Any
  // status but 200 comes here, other 2xx ones included.
  if (std::optional<CallError> ce = DecodeErrorBody(resp.body)) {
    return Error(std::make_shared<const CallError>(std::move(*ce)));
  }
  return CallFailure(CodeFromHTTPStatus(static_cast<int>(resp.status)),
                     Sprintf("connect: HTTP status %d", resp.status));
}

}  // namespace

Result<std::string> Client::post(const Context& ctx, std::string body,
                                 const Headers& headers) const {
  if (Error err = ctx.Err()) return internal::ContextFailure(url_, err);
  for (const auto& [name, value] : headers) {
    // DoOverConn writes names and values into the request head unescaped, so text that could break
    // the head has to be stopped here. The error quotes the name but not the value.
    if (!http1::SafeHeaderText(name) || !http1::SafeHeaderText(value) || name.empty()) {
      return CallFailure(Code::kInternal, Sprintf("connect: invalid request header %q", name));
    }
  }
  internal::RawRequest req{.url = url_,
                           .content_type = std::string(ContentType(codec_)),
                           .headers = headers,
                           .body = std::move(body)};
  Result<internal::RawResponse> resp = http_->impl()->Do(ctx, req);
  if (!resp.ok()) return resp.err();
  return AnswerBody(codec_, std::move(resp).value());
}

Error Client::CallUnary(const Context& ctx, const google::protobuf::Message& request,
                        google::protobuf::Message* response, const Headers& headers) const {
  // Checked before encoding, to spare that work for a call already ended; post checks again, since
  // the context may end in between.
  if (Error err = ctx.Err()) return internal::ContextFailure(url_, err);
  Result<std::string> body = Encode(codec_, request);
  if (!body.ok()) {
    return Error::Make<CallError>(Code::kInternal, body.err().Text(), std::vector<ErrorDetail>{},
                                  body.err());
  }
  ASSIGN_OR_RETURN(std::string answer, post(ctx, std::move(*body), headers));
  // Reached only after a 200 answer in the right codec; on earlier failures response is left
  // untouched. A body that does not decode is reported as kInternal, with the decode error as its
  // cause.
  Error err = Decode(codec_, answer, response);
  if (err)
    return Error::Make<CallError>(Code::kInternal, err.Text(), std::vector<ErrorDetail>{}, err);
  return Error();
}

// The body must already be encoded in the client's codec, because post announces that content type
// without looking at the bytes. The answer comes back undecoded, in the same codec.
Result<std::string> Client::CallUnaryRaw(const Context& ctx, std::string body,
                                         const Headers& headers) const {
  return post(ctx, std::move(body), headers);
}

}  // namespace cobble::connect
