// quv-cloud-log-receiver: a local stand-in for the log service, on loopback.
//
// It answers the agent's connection check (POST /ping/) and its batches
// (POST /ingest/), and prints every record it receives on one readable line,
// so a newcomer can watch records arrive. Tests and benchmarks read its
// figures from GET /stats and the records themselves from GET /records.
//
//   --port N          listen on 127.0.0.1:N (0: any free port); default 8700
//   --api-key KEY     the only account key accepted; empty accepts any key
//   --fail-status N   answer every ingest request with status N
//   --fail-count K    only the first K ingest requests get --fail-status
//   --delay-ms N      wait N ms before answering an ingest request (each
//                     connection is served by a thread of its own, so
//                     requests on several connections wait side by side)
//   --quiet           neither print nor keep records; only count them
//
// The first line on standard output is "listening on 127.0.0.1:PORT".
#include <fmt/core.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace {

struct Options {
  int port = 8700;
  std::string apiKey;
  int failStatus = 0;
  long failCount = -1;  // -1: every request
  int delayMs = 0;
  bool quiet = false;
};

// Everything the receiver has seen; one lock, held only briefly.
struct State {
  std::mutex mu;
  long pings = 0;
  long ingestRequests = 0;
  long failedRequests = 0;  // answered with --fail-status
  long rejectedRequests = 0;  // wrong key or unreadable body
  long records = 0;
  long long messageBytes = 0;
  long ingestActive = 0;  // ingest requests being handled now
  long ingestMostActive = 0;
  json::array kept;  // every record, unless --quiet
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string FormDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < in.size() && HexValue(in[i + 1]) >= 0 &&
               HexValue(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The value of form field `name`, decoded; nullopt when absent.
std::optional<std::string> FormField(std::string_view body, std::string_view name) {
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    if (FormDecode(key) == name) {
      return eq == std::string_view::npos ? std::string() : FormDecode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

bool KeyAccepted(const Options& opt, const std::optional<std::string>& key) {
  return opt.apiKey.empty() || (key && *key == opt.apiKey);
}

std::string Text(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->as_string());
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response Reply(const Request& req, http::status status, std::string body,
               std::string_view type = "application/json") {
  Response res{status, req.version()};
  res.set(http::field::content_type, type);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response HandlePing(const Options& opt, State& st, const Request& req) {
  {
    std::lock_guard lock(st.mu);
    ++st.pings;
  }
  json::object reply;
  if (KeyAccepted(opt, FormField(req.body(), "apiKey"))) {
    reply["success"] = true;
    reply["error_message"] = "";
  } else {
    reply["success"] = false;
    reply["error_message"] = "Invalid API key";
  }
  return Reply(req, http::status::ok, json::serialize(reply));
}

// Counts an ingest request as being handled for as long as it lives.
class Active {
 public:
  explicit Active(State& st) : st_(st) {
    std::lock_guard lock(st_.mu);
    st_.ingestMostActive = std::max(st_.ingestMostActive, ++st_.ingestActive);
  }
  ~Active() {
    std::lock_guard lock(st_.mu);
    --st_.ingestActive;
  }
  Active(const Active&) = delete;
  Active& operator=(const Active&) = delete;

 private:
  State& st_;
};

Response HandleIngest(const Options& opt, State& st, const Request& req) {
  Active active(st);
  if (opt.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(opt.delayMs));
  if (opt.failStatus != 0) {
    std::lock_guard lock(st.mu);
    ++st.ingestRequests;
    if (opt.failCount < 0 || st.failedRequests < opt.failCount) {
      ++st.failedRequests;
      return Reply(req, static_cast<http::status>(opt.failStatus), "failing on purpose\n",
                   "text/plain");
    }
  } else {
    std::lock_guard lock(st.mu);
    ++st.ingestRequests;
  }
  auto reject = [&](std::string why) {
    std::lock_guard lock(st.mu);
    ++st.rejectedRequests;
    return Reply(req, http::status::bad_request, why + "\n", "text/plain");
  };
  if (!KeyAccepted(opt, FormField(req.body(), "apiKey"))) return reject("invalid API key");
  auto messages = FormField(req.body(), "messages");
  if (!messages) return reject("missing messages");
  boost::system::error_code ec;
  json::value parsed = json::parse(*messages, ec);
  if (ec || !parsed.is_array()) return reject("messages is not a JSON array");

  std::string printed;
  long long bytes = 0;
  for (const json::value& v : parsed.as_array()) {
    if (!v.is_object()) return reject("a record is not a JSON object");
    const json::object& o = v.as_object();
    std::string message = Text(o, "message");
    bytes += static_cast<long long>(message.size());
    if (!opt.quiet) {
      auto shown = [&o](std::string_view key) {
        std::string v = Text(o, key);
        return v.empty() ? std::string("-") : v;
      };
      printed += fmt::format("[{}] {} {} {}: {}\n", shown("streamUuid"), shown("timestamp"),
                             shown("hostname"), shown("instanceId"), message);
    }
  }
  {
    std::lock_guard lock(st.mu);
    st.records += static_cast<long>(parsed.as_array().size());
    st.messageBytes += bytes;
    if (!opt.quiet) {
      for (auto& v : parsed.as_array()) st.kept.push_back(std::move(v));
      std::fwrite(printed.data(), 1, printed.size(), stdout);
      std::fflush(stdout);
    }
  }
  return Reply(req, http::status::ok, "{}");
}

Response HandleStats(State& st, const Request& req) {
  json::object o;
  {
    std::lock_guard lock(st.mu);
    o["pings"] = st.pings;
    o["ingest_requests"] = st.ingestRequests;
    o["failed_requests"] = st.failedRequests;
    o["rejected_requests"] = st.rejectedRequests;
    o["records"] = st.records;
    o["message_bytes"] = st.messageBytes;
    o["most_concurrent_ingest"] = st.ingestMostActive;
  }
  return Reply(req, http::status::ok, json::serialize(o));
}

Response Handle(const Options& opt, State& st, const Request& req) {
  std::string_view target = req.target();
  if (req.method() == http::verb::post && target.ends_with("/ping/")) {
    return HandlePing(opt, st, req);
  }
  if (req.method() == http::verb::post && target.ends_with("/ingest/")) {
    return HandleIngest(opt, st, req);
  }
  if (req.method() == http::verb::get && target == "/stats") return HandleStats(st, req);
  if (req.method() == http::verb::get && target == "/records") {
    std::lock_guard lock(st.mu);
    return Reply(req, http::status::ok, json::serialize(st.kept));
  }
  return Reply(req, http::status::not_found, "not found\n", "text/plain");
}

void Serve(const Options& opt, State& st, tcp::socket socket) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(256 * 1024 * 1024);
    http::read(socket, buffer, parser, ec);
    if (ec) break;
    Request req = parser.release();
    Response res = Handle(opt, st, req);
    http::write(socket, res, ec);
    if (ec || !res.keep_alive()) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

bool ParseInt(const char* s, long& out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0') return false;
  out = v;
  return true;
}

int Usage() {
  std::fputs(
      "usage: quv-cloud-log-receiver [--port N] [--api-key KEY] [--fail-status N]\n"
      "                              [--fail-count K] [--delay-ms N] [--quiet]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--quiet") {
      opt.quiet = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    const char* v = argv[++i];
    long n = 0;
    if (a == "--api-key") {
      opt.apiKey = v;
    } else if (a == "--port" && ParseInt(v, n) && n >= 0 && n < 65536) {
      opt.port = static_cast<int>(n);
    } else if (a == "--fail-status" && ParseInt(v, n) && n >= 100 && n < 1000) {
      opt.failStatus = static_cast<int>(n);
    } else if (a == "--fail-count" && ParseInt(v, n) && n >= 0) {
      opt.failCount = n;
    } else if (a == "--delay-ms" && ParseInt(v, n) && n >= 0) {
      opt.delayMs = static_cast<int>(n);
    } else {
      return Usage();
    }
  }

  asio::io_context io;
  tcp::acceptor acceptor(io);
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(opt.port));
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "quv-cloud-log-receiver: listen on 127.0.0.1:%d: %s\n", opt.port,
                 ec.message().c_str());
    return 1;
  }
  std::printf("listening on 127.0.0.1:%d\n", acceptor.local_endpoint().port());
  std::fflush(stdout);

  State st;
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec) continue;
    std::thread([&opt, &st, s = std::move(socket)]() mutable { Serve(opt, st, std::move(s)); })
        .detach();
  }
}
