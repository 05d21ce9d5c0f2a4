#include "http/client.h"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "http/client_connection.h"
#include "http/content_decoding.h"
#include "http/tls.h"
#include "http/url.h"
#include "logging/logger.h"
#include "sys/whole_file.h"
#include "text/ascii_case.h"
#include "text/url_redact.h"

namespace qcla::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

// A bundle of authorities is a few hundred KiB; anything far larger is not one.
constexpr size_t kMaxCaFileBytes = 16 * 1024 * 1024;

const char* Word(Method m) {
  switch (m) {
    case Method::kGet: return "Get";
    case Method::kPost: return "Post";
    case Method::kPut: return "Put";
  }
  return "Get";
}

bhttp::verb Verb(Method m) {
  switch (m) {
    case Method::kGet: return bhttp::verb::get;
    case Method::kPost: return bhttp::verb::post;
    case Method::kPut: return bhttp::verb::put;
  }
  return bhttp::verb::get;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string Base64(std::string_view in) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < in.size() ? kDigits[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kDigits[v & 63] : '=';
  }
  return out;
}

// "15 s" for whole seconds, else tenths.
std::string Budget(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{:.1f} s", static_cast<double>(d.count()) / 1000.0);
}

// A failure to send or to read the reply, in the user's terms.
std::string Cause(const error_code& ec, std::string_view doing, std::string_view budget) {
  if (ec == bhttp::error::header_limit) {
    return fmt::format("the reply's header, chunk lines and trailers are larger than {} KiB",
                       kMaxReplyHead / 1024);
  }
  if (ec == beast::error::timeout) return fmt::format("timed out after {} {}", budget, doing);
  if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::ssl::error::stream_truncated) {
    return fmt::format("connection closed by the service {}", doing);
  }
  if (ec == asio::error::connection_reset) return fmt::format("connection reset by the service {}", doing);
  if (ec == asio::error::broken_pipe) return fmt::format("connection closed by the service {}", doing);
  return fmt::format("failed {}: {}", doing, ec.message());
}

// One hop of an exchange: the reply and where a redirect points.
struct Hop {
  Response response;
  std::string location;
};

// The peer dropped the connection before a byte of the reply came: what a
// server does with a kept connection it has closed while it was idle.
bool ClosedUnanswered(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated ||
         ec == asio::error::broken_pipe;
}

}  // namespace

struct Client::Impl {
  Options options;
  std::string extraPem;  // until the TLS context is built
  asio::io_context io{1};
  std::unique_ptr<asio::ssl::context> tls;
  std::unique_ptr<ClientConnection> connection;

  Result<asio::ssl::context*> TlsContext() {
    if (!tls) {
      auto made = MakeTlsContext(extraPem);
      if (!made && !extraPem.empty()) {
        return Fail(fmt::format("tls_ca_file: {}", made.error().message()));
      }
      if (!made) return Fail(made.error());
      tls = std::move(*made);
      std::string().swap(extraPem);
    }
    return tls.get();
  }

  // One hop: the request sent once, or twice when a kept connection turns
  // out closed by the service.
  Result<Hop> Once(const Url& url, Method method, std::string_view body, const Request& request,
                   bool followRedirects, Clock::time_point deadline, std::string_view budget);

  // What one attempt to send a request came to.
  struct Sent {
    Result<Hop> hop;
    // The connection was closed before the request was handled (it could
    // not be written, or nothing of a reply came): worth one new attempt
    // when it was a kept one.
    bool notHandled = false;
  };

  OutgoingRequest BuildRequest(const Url& url, Method method, std::string_view body,
                               const Request& request) const;
  // Sends `out` on the kept connection, or on a new one when there is none.
  Sent Send(OutgoingRequest& out, const Url& url, const Request& request, bool followRedirects,
            Clock::time_point deadline, std::string_view budget);
  Status Open(const Url& url, Clock::time_point deadline, std::string_view budget);
  // Reads the reply's header into `parser`, past interim replies; `answered`
  // says whether a whole interim reply came first.
  error_code ReadReplyHeader(std::optional<ReplyParser>& parser, bool& answered,
                        Clock::time_point deadline);
  // Reads the body after the header, as far as it is needed.
  Result<Hop> ReadReplyRest(ReplyParser& parser, const Request& request, bool followRedirects,
                       Clock::time_point deadline, std::string_view budget);
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::Create(Options options) {
  auto impl = std::make_unique<Impl>();
  if (!options.caFile.empty()) {
    auto pem = sys::ReadWholeFile(options.caFile, kMaxCaFileBytes);
    if (!pem) return Fail(fmt::format("tls_ca_file: {}", pem.error().message()));
    if (pem->truncated) {
      return Fail(fmt::format("tls_ca_file: {} is larger than {} MiB", options.caFile,
                              kMaxCaFileBytes >> 20));
    }
    impl->extraPem = std::move(pem->content);
    // Extra authorities mean https: building the context now reports a
    // file without usable certificates at start.
    auto context = impl->TlsContext();
    if (!context) return Fail(context.error());
  }
  impl->options = std::move(options);
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

OutgoingRequest Client::Impl::BuildRequest(const Url& url, Method method, std::string_view body,
                                           const Request& request) const {
  OutgoingRequest out{Verb(method), url.target, 11};
  out.set(bhttp::field::host, url.hostHeader);
  if (!url.userinfo.empty()) out.set(bhttp::field::authorization, "Basic " + Base64(url.userinfo));
  if (!options.userAgent.empty()) out.set(bhttp::field::user_agent, options.userAgent);
  if (options.acceptGzip) out.set(bhttp::field::accept_encoding, "gzip");
  bool bodyless = method == Method::kGet;
  for (const auto& [name, value] : request.headers) {
    if (bodyless && text::Lower(name) == "content-type") continue;
    out.set(name, value);
  }
  if (request.closeConnection) out.set(bhttp::field::connection, "close");
  out.body() = boost::beast::span<const char>(body.data(), body.size());
  out.prepare_payload();
  return out;
}

Result<Hop> Client::Impl::Once(const Url& url, Method method, std::string_view body,
                               const Request& request, bool followRedirects,
                               Clock::time_point deadline, std::string_view budget) {
  OutgoingRequest out = BuildRequest(url, method, body, request);
  // A kept connection is used only for its own origin and while the
  // service has not closed it; otherwise a new one is opened.
  bool reused = connection && connection->origin() == url.Origin() && connection->Reusable();
  if (!reused) connection.reset();
  Sent sent = Send(out, url, request, followRedirects, deadline, budget);
  if (reused && sent.notHandled) {
    LOG_TRACE("The kept connection for {} was closed by the service; sending again", url.text);
    sent = Send(out, url, request, followRedirects, deadline, budget);
  }
  return std::move(sent.hop);
}

Status Client::Impl::Open(const Url& url, Clock::time_point deadline, std::string_view budget) {
  asio::ssl::context* context = nullptr;
  if (url.https) {
    auto made = TlsContext();
    if (!made) return made.error();
    context = *made;
  }
  connection = std::make_unique<ClientConnection>(io, url.Origin());
  if (Status opened = connection->Open(url, context, deadline, budget); !opened.ok()) {
    connection.reset();
    return opened;
  }
  LOG_TRACE("Connected to {}:{} for {}", url.host, url.port, url.text);
  return {};
}

Client::Impl::Sent Client::Impl::Send(OutgoingRequest& out, const Url& url,
                                      const Request& request, bool followRedirects,
                                      Clock::time_point deadline, std::string_view budget) {
  if (!connection) {
    if (Status opened = Open(url, deadline, budget); !opened.ok()) return {Fail(opened)};
  }
  error_code ec = connection->Write(out, deadline);
  if (ec) {
    connection.reset();
    // A request that could not be written was not handled; a time-out
    // may have been, in part.
    return {Fail(Cause(ec, "while sending the request", budget)), ec != beast::error::timeout};
  }
  std::optional<ReplyParser> parser;
  bool answered = false;  // a byte of a reply came
  ec = ReadReplyHeader(parser, answered, deadline);
  if (ec) {
    bool unanswered = !answered && !parser->got_some() && connection->Buffered() == 0 &&
                      ClosedUnanswered(ec);
    connection.reset();
    return {Fail(Cause(ec, "before the reply", budget)), unanswered};
  }
  return {ReadReplyRest(*parser, request, followRedirects, deadline, budget)};
}

error_code Client::Impl::ReadReplyHeader(std::optional<ReplyParser>& parser, bool& answered,
                                    Clock::time_point deadline) {
  for (;;) {
    parser.emplace();
    // Any length is read past: the status decides, and the body is
    // bounded once it is known whether it is needed.
    parser->body_limit(boost::none);
    error_code ec = connection->ReadHeader(*parser, deadline);
    if (ec) return ec;
    // An interim 1xx reply (an unasked "100 Continue") precedes the real one.
    int status = parser->get().result_int();
    if (status / 100 != 1 || status == 101) return {};
    answered = true;
  }
}

Result<Hop> Client::Impl::ReadReplyRest(ReplyParser& parser, const Request& request,
                                   bool followRedirects, Clock::time_point deadline,
                                   std::string_view budget) {
  Hop hop;
  Response& response = hop.response;
  response.status = parser.get().result_int();
  hop.location = std::string(parser.get()[bhttp::field::location]);
  bool bodyNeeded = request.readBody && !(followRedirects && IsRedirect(response.status));
  parser.body_limit(options.maxReplyBytes);
  auto length = parser.content_length();
  error_code ec = length && *length > options.maxReplyBytes ? bhttp::error::body_limit
                                                            : connection->ReadRest(parser, deadline);
  if (ec == bhttp::error::body_limit) {
    connection.reset();
    if (bodyNeeded) {
      return Fail(fmt::format("reply body larger than {} KiB", options.maxReplyBytes / 1024));
    }
    return hop;  // the status is the answer; the rest is not read
  }
  if (ec) {
    connection.reset();
    return Fail(Cause(ec, "while sending the reply", budget));
  }
  if (!parser.keep_alive() || request.closeConnection) connection.reset();
  if (bodyNeeded) {
    auto decoded = DecodeContent(parser.get()[bhttp::field::content_encoding], parser.get().body(),
                                 options.maxReplyBytes);
    if (!decoded) return Fail(decoded.error());
    response.body = std::move(*decoded);
  }
  return hop;
}

Result<Response> Client::Exchange(const Request& request) {
  const auto start = Clock::now();
  const auto deadline = request.deadline.value_or(start + impl_->options.timeout);
  const std::string budget =
      Budget(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - start));
  Method method = request.method;
  const std::string prefix = fmt::format("{} \"{}\": ", Word(method), text::StripUserinfo(request.url));
  auto fail = [&prefix](const Error& e) { return Fail(prefix + e.message()); };

  auto url = ParseUrl(request.url);
  if (!url) return fail(url.error());
  std::string current = request.url;
  std::string_view body = request.body;
  std::string dropped;
  const int maxRedirects = impl_->options.maxRedirects;
  for (int hop = 0;; ++hop) {
    if (Clock::now() >= deadline) {
      return fail(Error::Msg(fmt::format("timed out after {}", budget)));
    }
    auto hopped = impl_->Once(*url, method, body, request, maxRedirects > 0, deadline, budget);
    if (!hopped) return fail(hopped.error());
    Response& reply = hopped->response;
    LOG_TRACE("{} {}: status {}", Word(method), url->text, reply.status);
    // An answer that came after the deadline is no answer: the limit
    // holds for the whole exchange whatever the socket's timers saw.
    if (Clock::now() > deadline) {
      return fail(Error::Msg(fmt::format("timed out after {} before the reply", budget)));
    }
    if (maxRedirects == 0 || !IsRedirect(reply.status)) {
      reply.bodyDropped = std::move(dropped);
      return std::move(reply);
    }
    // A redirect that names no place is no answer to the request.
    if (hopped->location.empty()) {
      return fail(Error::Msg(fmt::format("redirect {} without a Location", reply.status)));
    }
    if (hop == maxRedirects) {
      return fail(Error::Msg(fmt::format("stopped after {} redirects", maxRedirects)));
    }
    auto next = ResolveLocation(current, hopped->location);
    if (!next) return fail(next.error());
    auto nextUrl = ParseUrl(*next);
    if (!nextUrl) {
      return fail(Error::Msg(fmt::format("redirect to \"{}\": {}", text::StripUserinfo(*next),
                                         nextUrl.error().message())));
    }
    // The body carries the account key: it never leaves TLS.
    if (url->https && !nextUrl->https) {
      return fail(Error::Msg(fmt::format("refused to follow a redirect from https to http (\"{}\")",
                                         nextUrl->text)));
    }
    // A 307 or 308 would repeat the body (the account key) to whoever the
    // Location names: only within the origin the URL was given for.
    if ((reply.status == 307 || reply.status == 308) && nextUrl->Origin() != url->Origin()) {
      return fail(Error::Msg(fmt::format("redirect {} to \"{}\" not followed: another origin",
                                         reply.status, nextUrl->text)));
    }
    bool toGet = (reply.status == 303 && method != Method::kGet) ||
                 ((reply.status == 301 || reply.status == 302) && method == Method::kPost);
    if (toGet) {
      if (!body.empty() || method == Method::kPost) {
        dropped = fmt::format("{} \"{}\": redirect {} to \"{}\" turned the request into a GET "
                              "without its body",
                              Word(request.method), text::StripUserinfo(request.url), reply.status,
                              nextUrl->text);
      }
      method = Method::kGet;
      body = {};
    }
    current = std::move(*next);
    url = std::move(nextUrl);
  }
}

}  // namespace qcla::http
