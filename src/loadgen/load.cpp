/*
 * Sends prepared requests to a node over several keep-alive HTTP connections, and separately
 * follows the chain to report the transactions in new blocks. SubmitAll resolves the endpoint
 * once, then runs its connections as chains of callbacks on one io_context in the calling thread.
 * They take requests from one shared cursor, and the outcome of request i goes into record i,
 * while the progress counters are updated along the way. BlockWatcher::Poll keeps its own position
 * in the chain and moves it forward one block at a time.
 */
#include "loadgen/load.h"

#include "json/reader.h"
#include "loadgen/report.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <memory>
#include <optional>

namespace vlt::loadgen {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// An answer to chain_submitTransaction is a few hundred bytes.
constexpr uint64_t kMaxAnswerBytes = 64 * 1024;
// Counts transport failures such as a refused connect or a timeout, not refusals by the node. A
// connection that reaches the limit ends, and the others go on with the remaining requests.
constexpr int kMaxFailuresInARow = 3;

int64_t NanosSince(BenchClock::time_point epoch) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(BenchClock::now() - epoch).count();
}

// The state shared by the connections of one SubmitAll.
struct Shared {
  const std::vector<PreparedRequest>& requests;
  std::vector<SubmitRecord>& records;
  SubmitProgress& progress;
  BenchClock::time_point epoch;
  tcp::resolver::results_type endpoints;
  std::chrono::milliseconds timeout;
  size_t next = 0;  // the next request to send; the I/O runs on one thread
};

// One keep-alive connection: connect, then write a request and read its
// answer, again and again, until no request is left or the run stops.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::io_context& ioc, Shared& shared) : stream_(ioc), shared_(shared) {}

  // shared_from_this needs an owning shared_ptr, so Start has to be called on an object from
  // make_shared, not from the constructor. After that the pending handler's `self` keeps the
  // connection alive; it is freed once sendNext starts nothing new.
  void Start() { sendNext(); }

 private:
  void sendNext() {
    // The stop flag is read between requests, so one already in flight still runs to its answer or
    // timeout. Requests nobody takes keep their default record.
    if (shared_.progress.stop.load() || shared_.next >= shared_.requests.size() ||
        failuresInARow_ >= kMaxFailuresInARow) {
      close();
      return;
    }
    // The request is claimed before connecting. If the connect fails, fail() records this request
    // as refused and no other connection retries it; its sentNs keeps the default, as write() has
    // not run.
    index_ = shared_.next++;
    if (!connected_) {
      stream_.expires_after(shared_.timeout);
      stream_.async_connect(shared_.endpoints,
                            [self = shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
                              if (ec) return self->fail(ec);
                              self->connected_ = true;
                              self->write();
                            });
      return;
    }
    write();
  }

  void write() {
    SubmitRecord& rec = shared_.records[index_];
    // Stamped after the connection is up, so connect time stays out of the latency.
    rec.sentNs = NanosSince(shared_.epoch);
    // This one deadline covers both the write and the read that follows, because read() does not
    // set a new one.
    stream_.expires_after(shared_.timeout);
    asio::async_write(stream_, asio::buffer(shared_.requests[index_].http),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->fail(ec);
                        self->read();
                      });
  }

  void read() {
    // A Beast parser handles a single message, so each answer gets a fresh one. A body over the
    // limit arrives as an error and goes to fail().
    parser_.emplace();
    parser_->body_limit(kMaxAnswerBytes);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->fail(ec);
                       self->answered();
                     });
  }

  void answered() {
    const auto& res = parser_->get();
    SubmitRecord& rec = shared_.records[index_];
    rec.answeredNs = NanosSince(shared_.epoch);
    Result<json::Value> doc = json::Parse(res.body());
    const json::Value* result = doc.ok() && doc->is_object() ? doc->Find("result") : nullptr;
    const json::Value* error = doc.ok() && doc->is_object() ? doc->Find("error") : nullptr;
    const json::Value* hash = result != nullptr && result->is_object() ? result->Find("tx_hash")
                                                                        : nullptr;
    // Accepted requires the node to return the very hash computed for this request. A different
    // hash with no error object falls through to "unexpected answer (HTTP 200)" when the status is
    // 200.
    if (hash != nullptr && hash->is_string() &&
        hash->as_string() == shared_.requests[index_].txHash) {
      rec.outcome = SubmitOutcome::Accepted;
      shared_.progress.accepted.fetch_add(1);
    } else if (error != nullptr && error->is_object()) {
      const json::Value* message = error->Find("message");
      rec.outcome = SubmitOutcome::Refused;
      rec.refusal = RefusalReason(message != nullptr && message->is_string()
                                      ? message->as_string()
                                      : std::string("(no message)"));
    } else {
      rec.outcome = SubmitOutcome::Refused;
      rec.refusal = fmt::format("unexpected answer (HTTP {})", res.result_int());
    }
    shared_.progress.answered.fetch_add(1);
    // A refusal resets the count too, since the transport worked: two failures, an answer and
    // another failure leave it at 1.
    failuresInARow_ = 0;
    if (!res.keep_alive()) {
      beast::error_code ignored;
      stream_.socket().close(ignored);
      connected_ = false;
    }
    sendNext();
  }

  // The request in flight failed with the connection: count it, and carry
  // on with a new connection.
  void fail(beast::error_code ec) {
    SubmitRecord& rec = shared_.records[index_];
    rec.outcome = SubmitOutcome::Refused;
    rec.answeredNs = NanosSince(shared_.epoch);
    rec.refusal = ec == beast::error::timeout ? "transport: no answer in time"
                                              : "transport: " + ec.message();
    shared_.progress.answered.fetch_add(1);
    ++failuresInARow_;
    close();
    // Leftover bytes of a broken answer would otherwise be parsed as the start of the next one on
    // the new connection.
    buffer_.clear();
    sendNext();
  }

  void close() {
    if (!connected_) return;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
    connected_ = false;
  }

  beast::tcp_stream stream_;
  Shared& shared_;
  beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::string_body>> parser_;
  size_t index_ = 0;
  bool connected_ = false;
  int failuresInARow_ = 0;
};

}  // namespace

std::string HttpPost(const wallet::RpcClient& endpoint, std::string_view body) {
  // An IPv6 host needs brackets to keep its colons apart from the port: "::1" with port 8080
  // becomes "[::1]:8080".
  const std::string host = endpoint.host().find(':') != std::string::npos
                               ? "[" + endpoint.host() + "]"
                               : endpoint.host();
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}:{}\r\nUser-Agent: vlt\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      endpoint.target(), host, endpoint.port(), body.size(), body);
}

void SubmitAll(const wallet::RpcClient& endpoint, size_t connections,
               const std::vector<PreparedRequest>& requests, BenchClock::time_point epoch,
               std::vector<SubmitRecord>& records, SubmitProgress& progress) {
  records.assign(requests.size(), SubmitRecord{});
  asio::io_context ioc;
  // Resolved once for every connection; run_for bounds a name lookup that
  // hangs.
  tcp::resolver resolver(ioc);
  std::optional<tcp::resolver::results_type> endpoints;
  // Preset to the timeout text: if run_for expires before the handler runs, endpoints is still
  // empty and this message is already right.
  std::string lookupError = "name lookup timed out";
  resolver.async_resolve(endpoint.host(), endpoint.port(),
                         [&](beast::error_code ec, tcp::resolver::results_type r) {
                           if (ec) {
                             lookupError = ec.message();
                           } else {
                             endpoints = std::move(r);
                           }
                         });
  ioc.run_for(endpoint.timeout());
  if (!endpoints) {
    // Every request is marked refused and counted as answered, so the totals still add up to the
    // number of requests.
    for (size_t i = 0; i < requests.size(); ++i) {
      records[i].outcome = SubmitOutcome::Refused;
      records[i].refusal = "transport: " + lookupError;
    }
    progress.answered.fetch_add(requests.size());
    return;
  }
  // An io_context that ran out of work is stopped, and run() would return at once without this.
  ioc.restart();
  Shared shared{requests, records, progress, epoch, *endpoints, endpoint.timeout()};
  // Start claims a request right away, but the I/O proceeds in ioc.run(). With 16 connections and
  // 10 requests, the last 6 find none left and end. `shared` is a local that the connections refer
  // to, so it has to outlast that run.
  for (size_t i = 0; i < connections; ++i) {
    std::make_shared<Connection>(ioc, shared)->Start();
  }
  ioc.run();
}

Status BlockWatcher::Poll(const std::function<void(const std::string&)>& onTransaction) {
  Result<json::Value> tip = client_.Call("chain_getBlockHeight");
  if (!tip.ok()) return tip.error();
  const json::Value* h = tip->Find("height");
  if (h == nullptr || !h->is_number() || h->as_number() < 0) {
    return Error("unexpected chain_getBlockHeight answer");
  }
  // The target is fixed for this call; blocks added meanwhile wait for the next Poll. A tip at or
  // below height_ fetches nothing.
  const auto top = static_cast<uint64_t>(h->as_number());
  while (height_ < top) {
    Result<json::Value> block = client_.Call("chain_getBlock", fmt::format("[{}]", height_ + 1));
    if (!block.ok()) return block.error();
    const json::Value* hashes = block->Find("tx_hashes");
    if (hashes == nullptr || !hashes->is_array()) {
      return Error("unexpected chain_getBlock answer: no tx_hashes");
    }
    for (const json::Value& tx : hashes->as_array()) {
      if (tx.is_string()) onTransaction(tx.as_string());
    }
    // Advanced after the whole block is handed over, so an error resumes at the right place: from
    // height 5 with tip 7, a failure on block 7 leaves 6, and the next Poll asks for 7 without
    // repeating 6.
    ++height_;
    ++blocks_;
    largestBlock_ = std::max<uint64_t>(largestBlock_, hashes->as_array().size());
  }
  return Ok();
}

}  // namespace vlt::loadgen
