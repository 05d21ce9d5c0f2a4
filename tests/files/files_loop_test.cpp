// The files loop survives a handler that throws: one failing follower or
// report directory must not end the process and lose the queue.
#include "files/files_loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <new>
#include <thread>
#include <stdexcept>

#include <gtest/gtest.h>

#include "logging/logger.h"
#include "support/fixtures.h"

namespace qcla::files {
namespace {

TEST(FilesLoopTest, AHandlerThatThrowsIsLoggedAndTheLoopGoesOn) {
  testing::TempDir dir;
  std::string logPath = dir / "agent.log";
  int fd = ::open(logPath.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
  logging::ResetForTest();
  logging::SetDestinationForTest(fd);
  FilesLoop loop;
  loop.Start();
  loop.Post([] { throw std::bad_alloc(); });
  loop.Post([] { throw std::runtime_error("a follower broke"); });
  EXPECT_EQ(loop.Call([] { return 42; }), 42);
  loop.Stop();
  logging::ResetForTest();
  ::close(fd);
  std::string log = testing::ReadFile(logPath);
  EXPECT_NE(log.find(" CRITICAL  "), std::string::npos) << log;
  EXPECT_NE(log.find("A handler of the files loop failed: std::bad_alloc; the loop goes on"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("A handler of the files loop failed: a follower broke; the loop goes on"),
            std::string::npos)
      << log;
}

// The watchdog's probe: the loop counts as responsive while its handlers
// run, and not once one has blocked it for longer than the limit.
TEST(FilesLoopTest, ResponsiveUntilAHandlerBlocksItPastTheLimit) {
  using namespace std::chrono_literals;
  FilesLoop loop;
  loop.Start();
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(loop.Responsive(200ms));
    std::this_thread::sleep_for(20ms);
  }
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  loop.Post([released] { released.wait(); });
  loop.Responsive(200ms);  // a probe behind the blocking handler
  EXPECT_TRUE(qcla::testing::WaitFor([&] { return !loop.Responsive(200ms); }, 5s));
  release.set_value();
  EXPECT_TRUE(qcla::testing::WaitFor([&] { return loop.Responsive(200ms); }, 5s));
  loop.Stop();
}

}  // namespace
}  // namespace qcla::files
