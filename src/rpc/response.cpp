/*
 * Builds the status line and header fields of an HTTP answer as text in a reused string. Begin
 * writes the part that does not depend on the body, or keeps it from the previous answer; Add
 * collects further fields in a second string; Finish appends the length, those fields and the
 * blank line. The order is one Begin, the Add calls, then one Finish, because Finish grows the
 * string that only Begin cuts back.
 */
#include "rpc/response.h"

#include "rpc/cors.h"

#include <boost/beast/http/status.hpp>

#include <charconv>
#include <cstring>

namespace vlt::rpc {

namespace http = boost::beast::http;

namespace {

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

void AppendField(std::string& out, http::field name, std::string_view value) {
  const auto text = http::to_string(name);
  AppendField(out, std::string_view(text.data(), text.size()), value);
}

}  // namespace

void ResponseHead::Begin(unsigned version, unsigned status, std::string_view contentType,
                         bool cors, bool keepAlive) {
  keepAlive_ = keepAlive;
  extra_.clear();
  // A connection mostly sends the same kind of answer again: keep the part
  // of the head that does not depend on the body.
  if (fixedSize_ > 0 && version == version_ && status == status_ && cors == cors_ &&
      keepAlive == fixedKeepAlive_ && contentType == contentType_) {
    // Cuts off the Content-Length, extra fields and blank line that the last Finish appended;
    // without this they would be sent again.
    head_.resize(fixedSize_);
    return;
  }
  head_.assign(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  // Writes exactly three digits: 404 gives 4, then 40 % 10 = 0, then 4.
  head_ += static_cast<char>('0' + status / 100 % 10);
  head_ += static_cast<char>('0' + status / 10 % 10);
  head_ += static_cast<char>('0' + status % 10);
  head_ += ' ';
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  head_.append(reason.data(), reason.size());
  head_ += "\r\n";
  if (!contentType.empty()) AppendField(head_, http::field::content_type, contentType);
  if (cors) {
    for (const auto& [name, value] : kCORSHeaders) AppendField(head_, name, value);
  }
  // HTTP/1.1 keeps a connection alive unless told otherwise; 1.0 the reverse.
  if (version == 10 && keepAlive) AppendField(head_, http::field::connection, "keep-alive");
  if (version != 10 && !keepAlive) AppendField(head_, http::field::connection, "close");
  version_ = version;
  status_ = status;
  cors_ = cors;
  fixedKeepAlive_ = keepAlive;
  contentType_.assign(contentType.data(), contentType.size());
  // Measured before Finish appends anything, so it marks where the reusable part ends.
  fixedSize_ = head_.size();
}

void ResponseHead::Add(http::field name, std::string_view value) { AppendField(extra_, name, value); }

std::string_view ResponseHead::Finish(size_t contentLength) {
  constexpr std::string_view kName = "Content-Length: ";
  char field[kName.size() + 24 + 2];
  std::memcpy(field, kName.data(), kName.size());
  char* const digits = field + kName.size();
  char* end = std::to_chars(digits, digits + 24, contentLength).ptr;  // 24 digits hold any size_t
  *end++ = '\r';
  *end++ = '\n';
  // A length of 512 appends 16 + 3 + 2 = 21 bytes.
  head_.append(field, static_cast<size_t>(end - field));
  head_ += extra_;
  head_ += "\r\n";
  return head_;
}

}  // namespace vlt::rpc
