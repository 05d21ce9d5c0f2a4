// Symbolic links planted by an ordinary user: the agent runs as root, and a
// user who owns a log directory may put links there. The tests run as root
// and give the links (and the directory) to user `nobody`.
#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace qcla::testing {

// The uid of user `nobody`, or -1 when there is none.
inline int NobodyUid() {
  struct passwd* pw = ::getpwnam("nobody");
  return pw ? static_cast<int>(pw->pw_uid) : -1;
}

// Skips the test unless it runs as root and user `nobody` exists.
#define QCLA_REQUIRE_ROOT_AND_NOBODY()                                       \
  do {                                                                       \
    if (::geteuid() != 0 || ::qcla::testing::NobodyUid() < 0)                \
      GTEST_SKIP() << "needs root and a user nobody to plant foreign links"; \
  } while (0)

// A directory owned by `uid`.
inline void MakeDirectoryOf(const std::string& path, int uid) {
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
  ASSERT_EQ(::chown(path.c_str(), uid, uid), 0) << path;
}

// A symbolic link `link` -> `target` owned by `uid` (the link itself).
inline void MakeLinkOf(const std::string& target, const std::string& link, int uid) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
  ASSERT_EQ(::lchown(link.c_str(), uid, uid), 0) << link;
}

// Root-only things to point at: a 0700 directory holding `file` and a 0600
// file, both owned by root.
struct RootOnly {
  explicit RootOnly(const TempDir& dir)
      : directory(dir / "root-only"), file(dir / "shadow"), inDirectory(directory + "/app.log") {
    ::mkdir(directory.c_str(), 0700);
    WriteFile(inDirectory, "secret in a root-only directory\n");
    WriteFile(file, "root:secret-hash:19000:0:99999:7:::\n");
    ::chmod(file.c_str(), 0600);
  }
  std::string directory, file, inDirectory;
};

// Lines of the agent log at ERROR that end with `message`.
inline size_t ErrorLines(const std::string& log, const std::string& message) {
  size_t n = 0, at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string_view line(log.data() + at, end - at);
    if (line.find(" ERROR ") != std::string_view::npos && line.ends_with(" " + message)) ++n;
    at = end + 1;
  }
  return n;
}

}  // namespace qcla::testing
