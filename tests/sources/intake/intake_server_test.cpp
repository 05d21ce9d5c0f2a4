// The running endpoint on 127.0.0.1, driven by curl and by raw sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "logging/logger.h"
#include "sources/intake/intake_form.h"
#include "sources/intake/intake_server.h"
#include "support/fixtures.h"
#include "support/take_all.h"
#include "sources/intake/raw_client.h"

namespace qcla::intake {
namespace {

using namespace std::chrono_literals;
using qcla::testing::Subprocess;
using qcla::testing::TempDir;
using qcla::testing::RawClient;

// The exact bytes of the success reply. Each test compares the reply body against these bytes.
constexpr const char* kJsonOk = R"({"success":true,"error_message":""})";

// The body of the final response (after any "100 Continue").
std::string Body(std::string response) {
  // One interim "100 Continue" response is stripped first, so that the headers of the final
  // response are the ones skipped. The result is everything after the first blank line.
  const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  if (response.starts_with(kContinue)) response.erase(0, kContinue.size());
  return response.substr(response.find("\r\n\r\n") + 4);
}

// Builds a complete HTTP/1.1 form POST whose Content-Length is the body's byte count. Text in
// extra goes in as more header lines before Content-Length, so each line must end in "\r\n".
std::string FormPost(const std::string& target, const std::string& body, const std::string& extra = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
         extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class IntakeServerTest : public ::testing::Test {
 protected:
  // Port 0 on loopback lets the kernel pick a free port, which is then read back through port().
  // Each call makes a new queue, so records never carry over between tests, and queueBytes sets
  // the queue's capacity.
  void StartServer(IntakeOptions options = {}, size_t queueBytes = OutboundQueue::kDefaultMaxBytes) {
    options.listenAddress = "127.0.0.1:0";
    queue = std::make_unique<OutboundQueue>(queueBytes);
    server = std::make_unique<IntakeServer>(*queue, RecordOrigin{"i-0abc", "host-1"}, options);
    ASSERT_TRUE(server->Start().ok());
    port = server->port();
    base = "http://127.0.0.1:" + std::to_string(port);
  }
  void TearDown() override {
    if (server) server->Stop();
  }

  // Runs curl; returns what it printed: the response header and body.
  std::string Curl(std::vector<std::string> args) {
    // -i puts the response header in the output, so the tests can check the status line and
    // Content-Type. --max-time keeps a stalled request from hanging the test.
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-i", "--max-time", "20"};
    argv.insert(argv.end(), args.begin(), args.end());
    Subprocess curl(argv);
    EXPECT_EQ(curl.Wait(30s), 0) << curl.Stderr();
    return curl.Stdout();
  }

  std::unique_ptr<OutboundQueue> queue;
  std::unique_ptr<IntakeServer> server;
  int port = 0;
  std::string base;
};

// -d sends a form-encoded POST. The path is arbitrary and is accepted as is. The message is
// decoded and then trimmed from "  hello\n" to "hello".
TEST_F(IntakeServerTest, CurlPostIsQueuedAndAnsweredWithExactBytes) {
  StartServer();
  std::string out = Curl({"-d", "streamUuid=abc&message=%20%20hello%0A", base + "/any/path"});
  EXPECT_EQ(out.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(out.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(Body(out), kJsonOk);
  auto records = testing::TakeAll(*queue);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Message, "hello");
  EXPECT_EQ(records[0].StreamUuid, "abc");
  EXPECT_EQ(records[0].InstanceId, "i-0abc");
  EXPECT_EQ(records[0].Hostname, "host-1");
}

// Each refusal still comes back with status 200 and a JSON body. -X post keeps the lower-case
// method. --data-urlencode sends a message made only of whitespace. -F sends multipart, whose body
// is not read as a form, so message is empty. Nothing is queued by any case.
TEST_F(IntakeServerTest, RefusalsAreStatus200WithJson) {
  StartServer();
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{base + "/"}, R"({"success":false,"error_message":"HTTP Method \"GET\" is not allowed, only POST"})"},
      {{"-X", "post", "-d", "streamUuid=a&message=b", base + "/"},
       R"({"success":false,"error_message":"HTTP Method \"post\" is not allowed, only POST"})"},
      {{"-d", "streamUuid=a", "--data-urlencode", "message= \t\n", base + "/"},
       R"({"success":false,"error_message":"The field message cannot be empty"})"},
      {{"-d", "message=m", base + "/"}, R"({"success":false,"error_message":"The field streamUuid cannot be empty"})"},
      {{"-X", "POST", base + "/?streamUuid=a&message=%zz"},
       R"({"success":false,"error_message":"Unable to parse post data"})"},
      {{"-F", "streamUuid=a", "-F", "message=hello", base + "/"},
       R"({"success":false,"error_message":"The field message cannot be empty"})"},
  };
  for (const auto& c : cases) {
    std::string out = Curl(c.args);
    EXPECT_EQ(out.substr(0, 15), "HTTP/1.1 200 OK") << c.args.front();
    EXPECT_NE(out.find("Content-Type: application/json\r\n"), std::string::npos) << c.args.front();
    EXPECT_EQ(Body(out), c.want) << c.args.front();
  }
  EXPECT_EQ(queue->size(), 0u);
}

TEST_F(IntakeServerTest, QueryFieldsAndBodyPrecedence) {
  StartServer();
  // The first request has no body, so the query supplies both fields. In the second, the body's
  // message replaces the query's, while streamUuid still comes from the query.
  EXPECT_EQ(Body(Curl({"-X", "POST", base + "/?streamUuid=q1&message=from+query"})), kJsonOk);
  EXPECT_EQ(Body(Curl({"-d", "message=from body", base + "/?streamUuid=q2&message=from+query"})), kJsonOk);
  auto records = testing::TakeAll(*queue);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Message, "from query");
  EXPECT_EQ(records[0].StreamUuid, "q1");
  EXPECT_EQ(records[1].Message, "from body");
  EXPECT_EQ(records[1].StreamUuid, "q2");
}

TEST_F(IntakeServerTest, BodyLimitIsExactlyTenMebibytes) {
  StartServer();
  TempDir dir;
  // The form may be 10 MiB although a message may not: the rest is another field.
  const std::string prefix = "streamUuid=big&message=m&padding=";
  struct Case {
    size_t total;
    bool expectHeader;  // curl's "Expect: 100-continue", or the whole body sent at once
    std::string want;
  } cases[] = {
      {kMaxFormBytes, true, kJsonOk},
      {kMaxFormBytes + 1, true, R"({"success":false,"error_message":"Unable to parse post data"})"},
      {kMaxFormBytes + 1, false, R"({"success":false,"error_message":"Unable to parse post data"})"},
  };
  for (const auto& c : cases) {
    std::string path = dir / "body";
    // The file holds exactly c.total bytes: the prefix, then 'x' up to the total.
    qcla::testing::WriteFile(path, prefix + std::string(c.total - prefix.size(), 'x'));
    std::vector<std::string> args = {"--data-binary", "@" + path, base + "/"};
    // An empty Expect header stops curl from sending "Expect: 100-continue".
    if (!c.expectHeader) args.insert(args.begin(), {"-H", "Expect:"});
    std::string out = Curl(args);
    EXPECT_EQ(Body(out), c.want) << c.total;
  }
  auto records = testing::TakeAll(*queue);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Message, "m");
}

// A message over the record bound is refused whole with its reason, never
// cut; one at the bound is taken.
TEST_F(IntakeServerTest, MessageOverTheRecordBoundIsRefused) {
  // The form is well under the body limit in every case, so only the message bound decides. The
  // accepted case comes last, and it is the only record.
  StartServer();
  TempDir dir;
  struct Case {
    size_t messageBytes;
    std::string want;
  } cases[] = {
      {2 << 20, R"({"success":false,"error_message":"The field message is longer than 1048576 bytes"})"},
      {(1 << 20) + 1, R"({"success":false,"error_message":"The field message is longer than 1048576 bytes"})"},
      {1 << 20, kJsonOk},
  };
  for (const auto& c : cases) {
    std::string path = dir / "body";
    qcla::testing::WriteFile(path, "streamUuid=s&message=" + std::string(c.messageBytes, 'x'));
    EXPECT_EQ(Body(Curl({"--data-binary", "@" + path, base + "/"})), c.want) << c.messageBytes;
  }
  auto records = testing::TakeAll(*queue);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Message.size(), size_t(1) << 20);
}

// The bodies of all connections share one budget: a client that would pass
// it is told to come back, and room returns once another body is handled.
TEST_F(IntakeServerTest, BodiesShareOneBudget) {
  // With a budget of 100000, each 60021-byte body takes over half of it. The slow client sends all
  // but the last byte and so holds its share. That leaves about 39979 bytes, which is too little
  // for a second copy.
  IntakeOptions options;
  options.bufferBudget = 100000;
  StartServer(options);
  const std::string big = "streamUuid=s&message=" + std::string(60000, 'a');
  const std::string busy = R"({"success":false,"error_message":"The endpoint is busy, try again later"})";
  RawClient slow(port);  // holds 60000 bytes of budget with its body unfinished
  ASSERT_TRUE(slow.Send(FormPost("/", big).substr(0, FormPost("/", big).size() - 1)));
  // Declared too large for what is left: refused at the header, then closed.
  RawClient declared(port);
  // Content-Length already goes past what is left, so the refusal comes before any of the body is
  // read, and the connection is closed.
  ASSERT_TRUE(declared.Send(FormPost("/", big)));
  EXPECT_EQ(Body(declared.ReadResponse()), busy);
  EXPECT_TRUE(declared.ClosedWithin(5s));
  // Chunked, so undeclared: refused once its bytes pass the budget.
  RawClient chunked(port);
  std::string chunk(50000, 'c');
  ASSERT_TRUE(chunked.Send(
      "POST / HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Transfer-Encoding: chunked\r\n\r\n" +
      fmt::format("{:x}\r\nmessage={}\r\n", chunk.size() + 8, chunk)));
  EXPECT_EQ(Body(chunked.ReadResponse()), busy);
  // The slow body completes; its budget comes back for the next client.
  ASSERT_TRUE(slow.Send(big.substr(big.size() - 1)));
  EXPECT_EQ(Body(slow.ReadResponse()), kJsonOk);
  RawClient later(port);
  ASSERT_TRUE(later.Send(FormPost("/", big)));
  EXPECT_EQ(Body(later.ReadResponse()), kJsonOk);
  EXPECT_EQ(testing::TakeAll(*queue).size(), 2u);
}

TEST_F(IntakeServerTest, ChunkedBodyAndContinue) {
  StartServer();
  std::string big(4000, 'y');
  // A Transfer-Encoding header makes curl send the -d body in chunks. The second request asks for
  // an interim "100 Continue", which must come before the final reply.
  EXPECT_EQ(Body(Curl({"-H", "Transfer-Encoding: chunked", "-d", "streamUuid=c&message=chunked", base + "/"})),
            kJsonOk);
  std::string out = Curl({"-H", "Expect: 100-continue", "-d", "streamUuid=c&message=" + big, base + "/"});
  EXPECT_NE(out.find("HTTP/1.1 100 Continue"), std::string::npos);
  EXPECT_EQ(Body(out), kJsonOk);
  auto records = testing::TakeAll(*queue);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Message, "chunked");
  EXPECT_EQ(records[1].Message, big);
}

// An unclean path gets a 301 with the cleaned path as Location, and the query is carried over.
// Encoded slashes are decoded before cleaning: "/x%2F%2Fy" becomes "/x//y" and then "/x/y". All
// four cases use one connection, so each redirect must leave the connection open. Nothing is
// queued.
TEST_F(IntakeServerTest, UncleanPathsAreRedirectedNotHandled) {
  StartServer();
  struct Case {
    std::string target;
    std::string location;
  } cases[] = {
      {"/a//b", "/a/b"},
      {"/a/./b/?streamUuid=s&message=m", "/a/b/?streamUuid=s&message=m"},
      {"/a/../b", "/b"},
      {"/x%2F%2Fy", "/x/y"},
  };
  RawClient client(port);
  for (const auto& c : cases) {
    ASSERT_TRUE(client.Send(FormPost(c.target, "streamUuid=s&message=m")));
    std::string response = client.ReadResponse();
    EXPECT_EQ(response.substr(0, 30), "HTTP/1.1 301 Moved Permanently") << c.target;
    EXPECT_NE(response.find("\r\nLocation: " + c.location + "\r\n"), std::string::npos) << response;
  }
  EXPECT_EQ(queue->size(), 0u);
}

// The replies must come back in request order. The GET's refusal names its method, and only the
// two POSTs are queued.
TEST_F(IntakeServerTest, KeepAlivePipeliningAndHttp10) {
  StartServer();
  RawClient client(port);
  // Three requests in one write, answered in order on one connection.
  ASSERT_TRUE(client.Send(FormPost("/", "streamUuid=s&message=1") + FormPost("/", "streamUuid=s&message=2") +
                          "GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(Body(client.ReadResponse()), kJsonOk);
  EXPECT_EQ(Body(client.ReadResponse()), kJsonOk);
  EXPECT_NE(Body(client.ReadResponse()).find("GET"), std::string::npos);
  EXPECT_EQ(queue->size(), 2u);

  RawClient old(port);
  // An HTTP/1.0 request with no Host header and no body still takes its fields from the query. Its
  // reply says "Connection: close", and the server then closes the connection.
  ASSERT_TRUE(old.Send("POST /?streamUuid=s&message=3 HTTP/1.0\r\n\r\n"));
  std::string response = old.ReadResponse();
  EXPECT_NE(response.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(Body(response), kJsonOk);
  EXPECT_TRUE(old.ClosedWithin(5s));
}

// Each case must get a 400 and then a close. They are: a bad request line, two different
// Content-Length values, a relative target, a bad escape in the path, and any Transfer-Encoding
// that is not "chunked" alone. That last group includes "identity" with a length, and codings
// split over two headers.
TEST_F(IntakeServerTest, MalformedRequestsGetBadRequestAndClose) {
  StartServer();
  const char* requests[] = {
      "NOT A REQUEST\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
      "POST relative HTTP/1.1\r\nHost: t\r\n\r\n",
      "POST /%zz HTTP/1.1\r\nHost: t\r\n\r\n",
      // A body framed by anything but "chunked" alone: its end would be a
      // guess, and what follows could pass for the next request.
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nGET / HTTP/1.1\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\nGET / HTTP/1.1\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\nContent-Length: 3\r\n\r\nm=1",
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
      "0\r\n\r\n",
  };
  for (const char* r : requests) {
    RawClient client(port);
    ASSERT_TRUE(client.Send(r));
    EXPECT_EQ(client.ReadResponse().substr(0, 24), "HTTP/1.1 400 Bad Request") << r;
    EXPECT_TRUE(client.ClosedWithin(5s)) << r;
  }
  // A broken chunked form body fails the form.
  RawClient client(port);
  ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                          "Transfer-Encoding: chunked\r\n\r\nzz\r\nmessage=m\r\n0\r\n\r\n"));
  EXPECT_EQ(Body(client.ReadResponse()), R"({"success":false,"error_message":"Unable to parse post data"})");
  EXPECT_EQ(queue->size(), 0u);
}

TEST_F(IntakeServerTest, SlowAndIdleClientsAreCutOff) {
  IntakeOptions options;
  // A 300 ms limit cuts off a client that sends nothing, one that stops part-way through the
  // header, and one that stops part-way through the body. The 10 s waits only bound the test.
  options.timeLimit = 300ms;
  StartServer(options);
  RawClient idle(port);
  RawClient slowHeader(port);
  ASSERT_TRUE(slowHeader.Send("POST / HTTP/1.1\r\nHost: t\r\n"));
  RawClient slowBody(port);
  ASSERT_TRUE(slowBody.Send(FormPost("/", "streamUuid=s&message=m").substr(0, 120)));
  EXPECT_TRUE(idle.ClosedWithin(10s));
  EXPECT_TRUE(slowHeader.ClosedWithin(10s));
  EXPECT_TRUE(slowBody.ClosedWithin(10s));
  // The endpoint still serves others.
  RawClient fresh(port);
  ASSERT_TRUE(fresh.Send(FormPost("/", "streamUuid=s&message=m")));
  EXPECT_EQ(Body(fresh.ReadResponse()), kJsonOk);
}

// At most two connections are served. The third is accepted by the kernel's backlog, but it gets
// no reply within 500 ms. It is held in a unique_ptr so that it can be closed part-way through the
// test. Closing it frees a slot, and the third request is then served.
TEST_F(IntakeServerTest, ConnectionCapHoldsNewClientsUntilOneLeaves) {
  IntakeOptions options;
  options.maxConnections = 2;
  StartServer(options);
  auto first = std::make_unique<RawClient>(port);
  RawClient second(port);
  ASSERT_TRUE(first->Send(FormPost("/", "streamUuid=s&message=1")));
  ASSERT_TRUE(second.Send(FormPost("/", "streamUuid=s&message=2")));
  EXPECT_EQ(Body(first->ReadResponse()), kJsonOk);
  EXPECT_EQ(Body(second.ReadResponse()), kJsonOk);
  RawClient third(port);  // waits in the backlog
  ASSERT_TRUE(third.Send(FormPost("/", "streamUuid=s&message=3")));
  EXPECT_EQ(third.ReadResponse(500ms), "");
  first.reset();
  EXPECT_EQ(Body(third.ReadResponse()), kJsonOk);
}

TEST_F(IntakeServerTest, FullQueueRefuses) {
  // A queue of 200 bytes holds one record with a 150-byte message but not two. The second is
  // refused with the full-queue reason, and only one record stays.
  StartServer({}, 200);
  RawClient client(port);
  std::string message(150, 'm');
  ASSERT_TRUE(client.Send(FormPost("/", "streamUuid=s&message=" + message)));
  EXPECT_EQ(Body(client.ReadResponse()), kJsonOk);
  ASSERT_TRUE(client.Send(FormPost("/", "streamUuid=s&message=" + message)));
  EXPECT_EQ(Body(client.ReadResponse()),
            R"({"success":false,"error_message":"The message queue is full, try again later"})");
  EXPECT_EQ(queue->size(), 1u);
}

TEST_F(IntakeServerTest, ConcurrentClientsAllQueued) {
  StartServer();
  // Eight threads each send 50 requests in turn, each waiting for its reply, on one connection per
  // thread. The counter is atomic because all the threads add to it.
  constexpr int kClients = 8, kEach = 50;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      RawClient client(port);
      for (int i = 0; i < kEach; ++i) {
        if (!client.Send(FormPost("/", "streamUuid=s" + std::to_string(t) + "&message=" + std::to_string(i))))
          return;
        if (Body(client.ReadResponse()) == kJsonOk) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kClients * kEach);
  auto records = testing::TakeAll(*queue);
  ASSERT_EQ(records.size(), static_cast<size_t>(kClients * kEach));
  // Per client, the messages arrive in the order they were sent.
  std::map<std::string, int> next;
  // next[stream] starts at 0 for each stream, so each stream's messages must be "0", "1" and so
  // on, in the order the queue holds them.
  for (const auto& r : records) EXPECT_EQ(r.Message, std::to_string(next[r.StreamUuid]++));
}

// A queue in front of which the first append waits until Open, and which
// notes the size of every batch it is offered.
class GatedSink : public RecordSink {
 public:
  // Single-record appends go straight to the inner queue. Only AppendBatch is recorded and held
  // back.
  explicit GatedSink(size_t maxBytes) : queue(maxBytes) {}
  bool Append(LogMessage m) override { return queue.Append(std::move(m)); }
  bool TryAppend(LogMessage&& m) override { return queue.TryAppend(std::move(m)); }
  bool closing() const override { return queue.closing(); }
  Admission AppendBatch(std::vector<LogMessage>& records, const SourcePosition* position,
                        bool wait) override {
    // The batch size is noted before waiting. While the wait blocks, it releases mu, so Batches()
    // and Open() can still take the lock from the test thread.
    std::unique_lock lock(mu);
    batches.push_back(records.size());
    cv.wait(lock, [&] { return open; });
    return queue.AppendBatch(records, position, wait);
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  std::vector<size_t> Batches() {
    std::lock_guard lock(mu);
    return batches;
  }

  OutboundQueue queue;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<size_t> batches;
};

TEST(IntakeServerBatchTest, RequestsOfOneTurnShareAnAppendAndAreAnsweredAfterIt) {
  // Room for the first post and one of the two that follow, not both.
  std::string message(150, 'm');
  // The capacity is 2.5 times the size of one record. The first post fits. The later two would
  // make three records, so their batch of two is refused whole. When they are offered one at a
  // time, one fits at two records and the other is refused.
  LogMessage probe{"1", "i", "h", message, "s"};
  GatedSink sink(probe.ByteSize() * 2 + probe.ByteSize() / 2);
  IntakeServer server(sink, {"i", "h"}, {"127.0.0.1:0"});
  ASSERT_TRUE(server.Start().ok());
  RawClient first(server.port());
  RawClient second(server.port());
  RawClient third(server.port());
  // A GET on each connection first makes sure both are already being served before the posts
  // arrive.
  for (RawClient* c : {&second, &third}) {  // both connections are being served
    ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_NE(Body(c->ReadResponse()).find("GET"), std::string::npos);
  }
  ASSERT_TRUE(first.Send(FormPost("/", "streamUuid=s&message=" + message)));
  // The first post's append is held: no reply before its record is queued.
  EXPECT_EQ(first.ReadResponse(300ms), "");
  ASSERT_EQ(sink.Batches().size(), 1u);
  ASSERT_TRUE(second.Send(FormPost("/", "streamUuid=s&message=" + message)));
  ASSERT_TRUE(third.Send(FormPost("/", "streamUuid=s&message=" + message)));
  // Both posts arrive while the server is blocked, so the next turn reads them together and offers
  // them as one batch.
  std::this_thread::sleep_for(100ms);  // both posts wait in the kernel meanwhile
  sink.Open();
  EXPECT_EQ(Body(first.ReadResponse()), kJsonOk);
  std::vector<std::string> later = {Body(second.ReadResponse()), Body(third.ReadResponse())};
  // Which of the two later posts is refused is not fixed, so the replies are sorted before they
  // are compared.
  std::sort(later.begin(), later.end());
  EXPECT_EQ(later[0], R"({"success":false,"error_message":"The message queue is full, try again later"})");
  EXPECT_EQ(later[1], kJsonOk);
  // The two later posts were offered as one batch, then one by one when
  // the batch did not fit whole.
  EXPECT_EQ(sink.Batches(), (std::vector<size_t>{1, 2, 1, 1}));
  EXPECT_EQ(sink.queue.size(), 2u);
  server.Stop();
}

TEST(IntakeServerStartTest, BusyPortAndBadAddressFail) {
  OutboundQueue queue;
  IntakeServer first(queue, {}, {"127.0.0.1:0"});
  ASSERT_TRUE(first.Start().ok());
  IntakeServer second(queue, {}, {"127.0.0.1:" + std::to_string(first.port())});
  EXPECT_FALSE(second.Start().ok());
  // The bad addresses are: one with no port, a port out of range, a port that is not a number, and
  // a host that cannot be resolved.
  for (const char* address : {"127.0.0.1", "127.0.0.1:99999", "127.0.0.1:x", "no such host.invalid:1"}) {
    IntakeServer bad(queue, {}, {address});
    EXPECT_FALSE(bad.Start().ok()) << address;
  }
}

TEST(IntakeServerStartTest, LogsThePortActuallyUsedAndStopsWithOpenConnections) {
  TempDir dir;
  std::string logPath = dir / "log";
  qcla::testing::WriteFile(logPath, "");
  logging::ResetForTest();
  ASSERT_TRUE(logging::ApplyLevelSpec("<root>=INFO").ok());
  ASSERT_TRUE(logging::SwitchToFile(logPath.c_str()).ok());
  OutboundQueue queue;
  IntakeServer server(queue, {}, {"127.0.0.1:0"});
  ASSERT_TRUE(server.Start().ok());
  // The port in the log line must be the one the kernel picked, not the 0 that was asked for.
  logging::ResetForTest();
  EXPECT_NE(qcla::testing::ReadFile(logPath).find(
                "Listening on port " + std::to_string(server.port()) + " for incoming messages"),
            std::string::npos);
  RawClient open(server.port());
  RawClient half(server.port());
  ASSERT_TRUE(half.Send("POST / HTTP/1.1\r\n"));
  // Stop must close both the idle connection and the one part-way through its header.
  server.Stop();  // returns although clients are still connected
  EXPECT_TRUE(open.ClosedWithin(5s));
  EXPECT_TRUE(half.ClosedWithin(5s));
}

}  // namespace
}  // namespace qcla::intake
