#include "sources/intake/intake_server.h"

#include <sys/resource.h>

#include <algorithm>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "http/serving_loop.h"
#include "http/listen_address.h"
#include "logging/logger.h"
#include "sources/intake/intake_connection.h"

namespace qcla::intake {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// After a failed accept (for example no descriptor left) the acceptor
// waits this long before it tries again, instead of spinning.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

}  // namespace

struct IntakeServer::Impl {
  Impl(RecordSink& sink, RecordOrigin origin, IntakeOptions opts)
      : options(std::move(opts)), acceptor(ioc.get_executor()), retryTimer(ioc.get_executor()) {
    context.sink = &sink;
    context.loop = &ioc;
    context.origin = std::move(origin);
    context.timeLimit = options.timeLimit;
    context.budget.limit = options.bufferBudget;
    context.connectionEnded = [this] {
      if (paused && !stopping) {
        paused = false;
        accept();
      }
    };
  }

  void accept() {
    if (stopping) return;
    if (context.live.size() >= options.maxConnections) {
      paused = true;  // resumed by connectionEnded
      return;
    }
    acceptor.async_accept([this](boost::system::error_code ec, LoopSocket socket) {
      if (stopping) return;
      if (ec) {
        retryTimer.expires_after(kAcceptRetry);
        retryTimer.async_wait([this](boost::system::error_code tec) {
          if (!tec) accept();
        });
        return;
      }
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Connection>(std::move(socket), context)->Run();
      accept();
    });
  }

  void closeAll() {
    stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    retryTimer.cancel();
    // Close copies the set's members out first: closing does not erase, but
    // the handlers it cancels may run later and end connections.
    std::vector<Connection*> open(context.live.begin(), context.live.end());
    for (Connection* c : open) c->Close();
  }

  IntakeOptions options;
  http::ServingLoop loop;
  asio::io_context& ioc = loop.ioc();
  IntakeContext context;
  asio::basic_socket_acceptor<tcp, LoopExecutor> acceptor;
  LoopTimer retryTimer;
  int port = 0;
  bool paused = false;    // loop thread only
  bool stopping = false;  // loop thread only (and after the thread ended)
};

IntakeServer::IntakeServer(RecordSink& sink, RecordOrigin origin, IntakeOptions options)
    : impl_(std::make_unique<Impl>(sink, std::move(origin), std::move(options))) {}

IntakeServer::~IntakeServer() { Stop(); }

Status IntakeServer::Start() {
  auto port = http::Listen(impl_->acceptor, impl_->ioc, impl_->options.listenAddress);
  if (!port) return port.error();
  impl_->port = *port;
  LOG_INFO("Listening on port {} for incoming messages", impl_->port);
  impl_->accept();
  // A handler that throws ends its own request at most: the endpoint goes
  // on with the next handler.
  impl_->loop.Start("A handler of the intake endpoint", "the endpoint goes on");
  return {};
}

int IntakeServer::port() const { return impl_->port; }

void IntakeServer::Stop() {
  // The loop ends once the cancelled operations have finished and every
  // connection has ended.
  impl_->loop.Stop([impl = impl_.get()] { impl->closeAll(); });
}

std::unique_ptr<Source> serveIntakeEndpoint(const Config& config, RecordSink& sink) {
  IntakeOptions options;
  options.listenAddress = config.ListenAddress;
  // Connections take descriptors from the same limit as the followed files
  // and report directories: a quarter of it at most.
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    options.maxConnections =
        std::max<size_t>(1, std::min<size_t>(options.maxConnections, limit.rlim_cur / 4));
  }
  auto server = std::make_unique<IntakeServer>(
      sink, RecordOrigin{config.AwsInstanceId, config.Hostname}, std::move(options));
  if (Status st = server->Start(); !st.ok()) {
    LOG_CRITICAL("Unable to listen for incoming messages: {}", st.message());
    return nullptr;
  }
  return server;
}

}  // namespace qcla::intake
