// A small file system of its own for a test that fills the disk: a tmpfs of
// the given size, mounted in a temporary directory while the object lives.
// Mounting needs root; ok() is false otherwise (the test then skips).
#pragma once

#include <sys/mount.h>

#include <string>

#include <fmt/format.h>

#include "support/fixtures.h"

namespace qcla::testing {

class SmallDisk {
 public:
  explicit SmallDisk(size_t bytes) : path_(dir_ / "disk") {
    std::string options = fmt::format("size={},mode=0700", bytes);
    ok_ = ::mkdir(path_.c_str(), 0700) == 0 &&
          ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (ok_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  TempDir dir_;
  std::string path_;
  bool ok_ = false;
};

}  // namespace qcla::testing
