// ResponseHead: the head of an HTTP answer (status line and header fields),
// written straight into a reused buffer.
//
// The bytes are those the HTTP library's serializer writes for the same
// answer built as a message (status, Content-Type, CORS headers, keep-alive,
// prepare_payload, then any extra field), so clients see exactly what they
// saw before. Writing them by hand saves the per-field allocations of a
// message and the serializer's buffer walk on every answer; the answer then
// goes out as one gathered write of head and body.
//
// Field order, as the message would have it: Content-Type (when given), the
// three CORS headers (when on), Connection (HTTP/1.1 that closes: "close";
// HTTP/1.0 kept alive: "keep-alive"; else none), Content-Length (always: the
// body's size, even when a HEAD answer leaves the body out), then the extra
// fields in the order added.
//
// Thread-safety: a value type; no shared state.
#pragma once

#include <boost/beast/http/field.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace vlt::rpc {

class ResponseHead {
 public:
  // Starts a new head; earlier fields are dropped, the buffer's capacity kept
  // (and the status line and standard fields, when they are the same again).
  // `version` is 10 or 11; `contentType` empty for none.
  void Begin(unsigned version, unsigned status, std::string_view contentType, bool cors,
             bool keepAlive);
  // One more field after the standard ones (Retry-After, Location, ...).
  void Add(boost::beast::http::field name, std::string_view value);
  // The whole head for a body of `contentLength` bytes, ending in the blank
  // line. Valid until the next Begin.
  std::string_view Finish(size_t contentLength);

  bool keepAlive() const { return keepAlive_; }

 private:
  std::string head_;   // status line, Content-Type, CORS, Connection
  std::string extra_;  // fields added after Content-Length
  bool keepAlive_ = true;
  // What the first fixedSize_ bytes of head_ were written for; a Begin with
  // the same arguments keeps them. fixedSize_ 0: nothing kept.
  size_t fixedSize_ = 0;
  unsigned version_ = 0;
  unsigned status_ = 0;
  bool cors_ = false;
  bool fixedKeepAlive_ = false;
  std::string contentType_;
};

}  // namespace vlt::rpc
