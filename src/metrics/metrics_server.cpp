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

#include "http/serving_loop.h"
#include "http/accept_loop.h"

namespace qcla::metrics {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::uint32_t kHeaderLimit = 16 << 10;
constexpr std::uint64_t kBodyLimit = 16 << 10;  // a GET carries none; a little is read and ignored

bool Known(std::string_view path) { return path == "/metrics" || path == "/health"; }

}  // namespace

Page Route(std::string_view method, std::string_view target,
           const std::function<Page(std::string_view)>& render) {
  std::string_view path = target.substr(0, target.find('?'));
  if (!Known(path)) return Page{404, "text/plain; charset=utf-8", "not found\n"};
  if (method != "GET") {
    return Page{405, "text/plain; charset=utf-8", "only GET is allowed\n"};
  }
  return render(path);
}

struct MetricsServer::Impl {
  class Connection;

  Impl(MetricsServerOptions opts, Render r)
      : options(std::move(opts)),
        render(std::move(r)),
        tickTimer(ioc),
        accepting(ioc.get_executor(), options.maxConnections, [this] { return live.size(); },
                  [this](tcp::socket socket) { take(std::move(socket)); }) {}

  void take(tcp::socket socket);
  void tick();
  void closeAll();

  MetricsServerOptions options;
  Render render;
  http::ServingLoop loop;
  asio::io_context& ioc = loop.ioc();
  asio::steady_timer tickTimer;
  std::unordered_set<Connection*> live;  // loop thread only
  http::AcceptLoop<asio::any_io_executor> accepting;  // loop thread only
  int port = 0;
};

class MetricsServer::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Impl& server) : stream_(std::move(socket)), server_(server) {
    server_.live.insert(this);
  }
  ~Connection() {
    server_.live.erase(this);
    server_.accepting.Resume();
  }

  void Read() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(server_.options.timeLimit);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        self->onRead(ec);
                      });
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

 private:
  void onRead(beast::error_code ec) {
    if (ec) {
      if (ec != bhttp::error::end_of_stream && ec != asio::error::operation_aborted &&
          ec != beast::error::timeout) {
        // A malformed request gets one answer, then the connection ends.
        reply_ = {};
        reply_.result(bhttp::status::bad_request);
        reply_.set(bhttp::field::content_type, "text/plain; charset=utf-8");
        reply_.body() = "bad request\n";
        reply_.keep_alive(false);
        send();
        return;
      }
      Close();
      return;
    }
    const auto& req = parser_->get();
    Page page = Route(req.method_string(), req.target(), server_.render);
    reply_ = {};
    reply_.version(11);
    reply_.result(page.status);
    reply_.set(bhttp::field::content_type, page.contentType);
    if (page.status == 405) reply_.set(bhttp::field::allow, "GET");
    reply_.set(bhttp::field::cache_control, "no-store");
    reply_.body() = std::move(page.body);
    reply_.keep_alive(req.keep_alive());
    send();
  }

  void send() {
    reply_.prepare_payload();
    stream_.expires_after(server_.options.timeLimit);
    bhttp::async_write(stream_, reply_, [self = shared_from_this()](beast::error_code ec, size_t) {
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
};

void MetricsServer::Impl::take(tcp::socket socket) {
  std::make_shared<Connection>(std::move(socket), *this)->Read();
}

void MetricsServer::Impl::tick() {
  if (accepting.closed() || !options.onTick) return;
  options.onTick();
  tickTimer.expires_after(options.tickPeriod);
  tickTimer.async_wait([this](boost::system::error_code ec) {
    if (!ec) tick();
  });
}

void MetricsServer::Impl::closeAll() {
  accepting.Close();
  tickTimer.cancel();
  std::vector<Connection*> open(live.begin(), live.end());
  for (Connection* c : open) c->Close();
}

MetricsServer::MetricsServer(MetricsServerOptions options, Render render)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(render))) {}

MetricsServer::~MetricsServer() { Stop(); }

Status MetricsServer::Start() {
  auto port = impl_->accepting.Listen(impl_->ioc, impl_->options.listenAddress);
  if (!port) return port.error();
  impl_->port = *port;
  impl_->accepting.Start();
  asio::post(impl_->ioc, [impl = impl_.get()] { impl->tick(); });
  impl_->loop.Start("The metrics endpoint", "it goes on");
  return {};
}

int MetricsServer::port() const { return impl_->port; }

void MetricsServer::Stop() {
  impl_->loop.Stop([impl = impl_.get()] { impl->closeAll(); });
}

}  // namespace qcla::metrics
