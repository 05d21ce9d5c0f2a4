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

#include "core/check.h"
#include "http/serving_loop.h"
#include "http/accept_loop.h"
#include "logging/logger.h"
#include "sources/intake/intake_connection.h"

namespace qcla::intake {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct IntakeServer::Impl {
  Impl(RecordSink& sink, RecordOrigin origin, IntakeOptions opts)
      : options(std::move(opts)),
        accepting(ioc.get_executor(), options.maxConnections, [this] { return context.live.size(); },
                  [this](LoopSocket socket) {
                    boost::system::error_code ignored;
                    socket.set_option(tcp::no_delay(true), ignored);
                    std::make_shared<IntakeConnection>(std::move(socket), context)->Run();
                  }) {
    context.sink = &sink;
    context.loop = &ioc;
    context.origin = std::move(origin);
    context.timeLimit = options.timeLimit;
    context.budget.limit = options.bufferBudget;
    context.connectionEnded = [this] { accepting.Resume(); };
    context.onReply = options.onReply;
  }

  void CloseAll() {
    accepting.Close();
    // Close copies the set's members out first: closing does not erase, but
    // the handlers it cancels may run later and end connections.
    std::vector<IntakeConnection*> open(context.live.begin(), context.live.end());
    for (IntakeConnection* c : open) c->Close();
  }

  IntakeOptions options;
  http::ServingLoop loop;
  asio::io_context& ioc = loop.ioc();
  IntakeContext context;
  http::AcceptLoop<LoopExecutor> accepting;  // loop thread only
  int port = 0;
};

IntakeServer::IntakeServer(RecordSink& sink, RecordOrigin origin, IntakeOptions options)
    : impl_(std::make_unique<Impl>(sink, std::move(origin), std::move(options))) {}

IntakeServer::~IntakeServer() { Stop(); }

Status IntakeServer::Start() {
  QCLA_DCHECK(impl_->port == 0);  // at most once
  auto port = impl_->accepting.Listen(impl_->ioc, impl_->options.listenAddress);
  if (!port) return port.error();
  impl_->port = *port;
  LOG_INFO("Listening on port {} for incoming messages", impl_->port);
  impl_->accepting.Start();
  // A handler that throws ends its own request at most: the endpoint goes
  // on with the next handler.
  impl_->loop.Start("A handler of the intake endpoint", "the endpoint goes on", "qcla-intake");
  return {};
}

int IntakeServer::port() const { return impl_->port; }

void IntakeServer::Heartbeats(std::vector<LoopHeartbeat>& out) const {
  out.push_back(LoopHeartbeat{"the intake endpoint", &impl_->loop.heartbeat()});
}

void IntakeServer::Stop() {
  // The loop ends once the cancelled operations have finished and every
  // connection has ended.
  impl_->loop.Stop([impl = impl_.get()] { impl->CloseAll(); });
}

std::unique_ptr<Source> serveIntakeEndpoint(const Config& config, RecordSink& sink,
                                            std::function<void(std::string_view)> onReply) {
  IntakeOptions options;
  options.onReply = std::move(onReply);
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
