/*
 * Serves /metrics and /health over HTTP and asks a render callback for each known page. The accept
 * loop hands each socket to Take, which wraps it in a shared MetricsConnection. That connection
 * registers itself in live, then reads, answers and reads again until the peer closes, an error
 * occurs or a limit expires. Connections idle between requests can be displaced: at the cap,
 * accepting goes on while any connection is idle, and Take closes the one idle longest. A timer on
 * the same io_context calls onTick every tickPeriod until the accept loop closes.
 */
#include "metrics/metrics_server.h"

#include <optional>
#include <thread>
#include <unordered_set>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "core/check.h"
#include "http/serving_loop.h"
#include "http/accept_loop.h"

namespace qcla::metrics {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// 16 KiB for the header; the first read after idling also prepares this much buffer room.
constexpr std::uint32_t kHeaderLimit = 16 << 10;
constexpr std::uint64_t kBodyLimit = 16 << 10;  // a GET carries none; a little is read and ignored

// Compared after the query string is cut, so /metrics?x=1 counts as /metrics.
bool Known(std::string_view path) { return path == "/metrics" || path == "/health"; }

}  // namespace

// The path is checked before the method, so an unknown path answers 404 even to a POST, and only a
// known path can give 405. render receives the bare path.
Page Route(std::string_view method, std::string_view target,
           const std::function<Page(std::string_view)>& render) {
  // Without a '?', find returns npos and substr keeps the whole target.
  std::string_view path = target.substr(0, target.find('?'));
  if (!Known(path)) return Page{404, "text/plain; charset=utf-8", "not found\n"};
  if (method != "GET" && method != "HEAD") {
    return Page{405, "text/plain; charset=utf-8", "only GET and HEAD are allowed\n"};
  }
  return render(path);
}

// Owns the loop, the tick timer, the accept loop and the set of live connections. Each connection
// keeps a reference to Impl and touches it in its destructor, so Impl must outlive every
// connection.
struct MetricsServer::Impl {
  class MetricsConnection;

  Impl(MetricsServerOptions opts, Render r)
      : options(std::move(opts)),
        render(std::move(r)),
        tickTimer(ioc),
        // At the cap, accepting goes on while a connection is idle: taking
        // the newcomer closes the one idle longest.
        accepting(ioc.get_executor(), options.maxConnections,
                  [this] {
                    // Reports the places taken to the accept loop. At the cap with an idle
                    // connection it reports one fewer, so accepting continues: for example, a cap
                    // of 8 with one idle connection reads as 7.
                    return live.size() == options.maxConnections && AnyIdle() ? live.size() - 1
                                                                               : live.size();
                  },
                  [this](tcp::socket socket) { Take(std::move(socket)); }) {}

  bool AnyIdle() const;

  void Take(tcp::socket socket);
  // Closes the connection that has waited longest for a request; false
  // when every connection is busy with one.
  bool CloseOldestIdle();
  // Runs onTick and schedules itself again every tickPeriod until accepting closes.
  void Tick();
  void CloseAll();

  MetricsServerOptions options;
  Render render;
  http::ServingLoop loop;
  // Declared after loop so that the reference binds to a loop already built; tickTimer and
  // accepting, declared below, are built from it.
  asio::io_context& ioc = loop.ioc();
  asio::steady_timer tickTimer;
  std::unordered_set<MetricsConnection*> live;  // loop thread only
  http::AcceptLoop<asio::any_io_executor> accepting;  // loop thread only
  // Stays 0 until Start succeeds; Start checks it so that it runs only once.
  int port = 0;
};

class MetricsServer::Impl::MetricsConnection : public std::enable_shared_from_this<MetricsConnection> {
 public:
  // Joining live here and leaving it in the destructor ties the set to the connections' lifetimes.
  // Each pending handler holds a shared_ptr, which keeps the connection alive.
  MetricsConnection(tcp::socket socket, Impl& server) : stream_(std::move(socket)), server_(server) {
    server_.live.insert(this);
  }
  ~MetricsConnection() {
    server_.live.erase(this);
    // A place is now free, so the accept loop may take a connection it held back at the cap.
    server_.accepting.Resume();
  }

  // Waits (at most the idle limit) for the first byte of the next request,
  // then reads the request within the time limit.
  void Read() {
    // A fresh parser for each request, because one parser reads one message; its limits are set
    // before any read.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    if (buffer_.size() > 0) {  // the client sent the next request already
      ReadRequest();
      return;
    }
    // Marks the connection idle, which makes it a candidate for CloseOldestIdle.
    idleSince_ = std::chrono::steady_clock::now();
    server_.accepting.Resume();  // a newcomer waiting at the cap may take this place
    stream_.expires_after(server_.options.idleLimit);
    // Reads straight into the flat_buffer so the parser finds the bytes there; commit makes them
    // readable.
    stream_.async_read_some(buffer_.prepare(kHeaderLimit),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              // Cleared first, so a connection whose wait has finished is no
                              // longer picked as idle.
                              self->idleSince_.reset();
                              if (ec) {
                                // Timeouts, the peer's close and CloseOldestIdle's close all end
                                // here. When the last shared_ptr drops, the destructor unregisters
                                // the connection.
                                self->Close();
                                return;
                              }
                              self->buffer_.commit(n);
                              self->ReadRequest();
                            });
  }

  // Since when the connection waits for a request; empty while it serves one.
  const std::optional<std::chrono::steady_clock::time_point>& idleSince() const {
    return idleSince_;
  }

  void Close() {
    idleSince_.reset();  // no longer a place to give up
    beast::error_code ignored;
    // Shutdown errors are ignored because the peer may already be gone.
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

 private:
  void ReadRequest() {
    // The whole request must arrive within timeLimit, however it trickles in.
    stream_.expires_after(server_.options.timeLimit);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        self->OnRead(ec);
                      });
  }

  void OnRead(beast::error_code ec) {
    if (ec) {
      // A clean end, a cancellation or a timeout closes silently; any other error is a parse
      // failure, such as a header over the 16 KiB limit.
      if (ec != bhttp::error::end_of_stream && ec != asio::error::operation_aborted &&
          ec != beast::error::timeout) {
        // A malformed request gets one answer, then the connection ends.
        reply_ = {};
        reply_.result(bhttp::status::bad_request);
        reply_.set(bhttp::field::content_type, "text/plain; charset=utf-8");
        reply_.body() = "bad request\n";
        reply_.keep_alive(false);
        Send();
        return;
      }
      Close();
      return;
    }
    const auto& req = parser_->get();
    // render runs inside this handler, so the loop thread is held up until the page is built.
    Page page = Route(req.method_string(), req.target(), server_.render);
    reply_ = {};
    reply_.version(11);
    reply_.result(page.status);
    reply_.set(bhttp::field::content_type, page.contentType);
    // A 405 reply names the methods that are allowed.
    if (page.status == 405) reply_.set(bhttp::field::allow, "GET, HEAD");
    reply_.set(bhttp::field::cache_control, "no-store");
    // Follows the client's keep-alive; when it is off, Send closes after writing.
    reply_.keep_alive(req.keep_alive());
    if (req.method() == bhttp::verb::head) {
      // HEAD gets the length a GET body would have, but no body.
      reply_.content_length(page.body.size());
    } else {
      reply_.body() = std::move(page.body);
      reply_.prepare_payload();
    }
    Send();
  }

  void Send() {
    // The bad-request reply sets no length, so one is computed here; HEAD's explicit length is
    // kept.
    if (!reply_.has_content_length()) reply_.prepare_payload();
    stream_.expires_after(server_.options.timeLimit);
    bhttp::async_write(stream_, reply_, [self = shared_from_this()](beast::error_code ec, size_t) {
      // After a reply without keep-alive, such as the bad-request one, the connection closes;
      // otherwise it waits for the next request.
      if (ec || !self->reply_.keep_alive()) {
        self->Close();
        return;
      }
      self->Read();
    });
  }

  beast::tcp_stream stream_;
  Impl& server_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bhttp::response<bhttp::string_body> reply_;
  std::optional<std::chrono::steady_clock::time_point> idleSince_;
};

bool MetricsServer::Impl::AnyIdle() const {
  for (const MetricsConnection* c : live) {
    if (c->idleSince()) return true;
  }
  return false;
}

bool MetricsServer::Impl::CloseOldestIdle() {
  MetricsConnection* oldest = nullptr;
  for (MetricsConnection* c : live) {
    // The earliest idleSince wins; busy connections, whose idleSince is empty, are never picked.
    if (c->idleSince() && (oldest == nullptr || *c->idleSince() < *oldest->idleSince())) {
      oldest = c;
    }
  }
  if (oldest == nullptr) return false;
  // Close only shuts the socket. The connection leaves live when its pending read's handler
  // releases the last reference.
  oldest->Close();
  return true;
}

void MetricsServer::Impl::Take(tcp::socket socket) {
  // At the cap, room is made by closing the connection that has been idle longest.
  if (live.size() >= options.maxConnections) CloseOldestIdle();
  // The shared_ptr lives on only through the handler that Read starts.
  std::make_shared<MetricsConnection>(std::move(socket), *this)->Read();
}

void MetricsServer::Impl::Tick() {
  // Ends the chain once accepting is closed or no tick callback was given.
  if (accepting.closed() || !options.onTick) return;
  options.onTick();
  tickTimer.expires_after(options.tickPeriod);
  tickTimer.async_wait([this](boost::system::error_code ec) {
    // The cancel in CloseAll gives an error and ends the chain.
    if (!ec) Tick();
  });
}

void MetricsServer::Impl::CloseAll() {
  accepting.Close();
  tickTimer.cancel();
  // Iterates over a copy so that live can change while connections close.
  std::vector<MetricsConnection*> open(live.begin(), live.end());
  for (MetricsConnection* c : open) c->Close();
}

MetricsServer::MetricsServer(MetricsServerOptions options, Render render)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(render))) {}

MetricsServer::~MetricsServer() { Stop(); }

// Listens first, so a bind failure returns before the loop starts; the first Tick is posted to run
// once the loop runs.
Status MetricsServer::Start() {
  QCLA_DCHECK(impl_->port == 0);  // at most once
  auto port = impl_->accepting.Listen(impl_->ioc, impl_->options.listenAddress);
  if (!port) return port.error();
  impl_->port = *port;
  impl_->accepting.Start();
  asio::post(impl_->ioc, [impl = impl_.get()] { impl->Tick(); });
  impl_->loop.Start("The metrics endpoint", "it goes on", "qcla-metrics");
  return {};
}

int MetricsServer::port() const { return impl_->port; }

const Heartbeat& MetricsServer::heartbeat() const { return impl_->loop.heartbeat(); }

// live and accepting belong to the loop thread, so CloseAll is handed to the loop's Stop rather
// than called on this thread.
void MetricsServer::Stop() {
  impl_->loop.Stop([impl = impl_.get()] { impl->CloseAll(); });
}

}  // namespace qcla::metrics
