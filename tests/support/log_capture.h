// The agent's log lines captured in a test: from INFO up (or what the test
// sets), written to a file of a temporary directory while the capture lives.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "logging/logger.h"
#include "support/fixtures.h"

namespace qcla::testing {

// Sends the agent's log lines (from INFO up) to a file the test can read.
class LogCapture {
 public:
  LogCapture() : path_(dir_ / "agent.log") {
    fd_ = ::open(path_.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
    logging::SetDestinationForTest(fd_);
    EXPECT_TRUE(logging::ApplyLevelSpec("<root>=INFO").ok());
  }
  ~LogCapture() {
    logging::ResetForTest();
    ::close(fd_);
  }
  std::string text() const { return ReadFile(path_); }
  size_t count(const std::string& needle) const {
    std::string t = text();
    size_t n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace qcla::testing
