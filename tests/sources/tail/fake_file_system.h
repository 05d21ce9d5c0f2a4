// An in-memory file system for the follower's tests: paths name inodes,
// open files keep their inode (so rename and delete behave as on Linux),
// and failures can be injected.
#pragma once

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sys/file_system.h"
#include "sources/tail/follower.h"

namespace qcla::tail::testing {

// Each path maps to a shared inode, and each open FakeFile holds that inode too. Writes and
// truncation through a path are seen by files already open on it, and a renamed or removed path
// leaves those files reading the same data.
class FakeFileSystem final : public FileSystem {
 public:
  struct Inode {
    uint64_t ino;
    std::string data;
    int readErrno = 0;  // non-zero: every read fails with it
  };

  // Appends to the file at `path`, creating it (a new inode) if needed.
  void Append(const std::string& path, const std::string& bytes) {
    auto& n = paths[path];
    // A new path gets the next inode number. A path created again after Rename or Remove therefore
    // reports a different ino than the inode open files still hold.
    if (!n) n = std::make_shared<Inode>(Inode{nextIno++, "", 0});
    n->data += bytes;
  }
  // The inode and its number stay the same. An open file keeps its position, so its reads return 0
  // bytes until the data grows past that position again.
  void Truncate(const std::string& path) { paths.at(path)->data.clear(); }
  void Rename(const std::string& from, const std::string& to) {
    // Copied before the erase: renaming onto an existing path replaces that path's inode, and
    // files open on the replaced inode keep it.
    paths[to] = paths.at(from);
    paths.erase(from);
  }
  void Remove(const std::string& path) { paths.erase(path); }
  std::shared_ptr<Inode> At(const std::string& path) { return paths.at(path); }
  // Next Open of `path` fails with `errnum` (0 clears).
  void FailOpen(const std::string& path, int errnum) { openErrno[path] = errnum; }

  Result<std::unique_ptr<File>> Open(const std::string& path) override {
    // The injected error is checked before the path is looked up, so it also applies to missing
    // paths. Nothing here resets it, so every Open of the path fails until FailOpen(path, 0).
    if (int e = openErrno[path]) return Fail(Error::FromErrno("open", path, e));
    auto it = paths.find(path);
    if (it == paths.end()) return Fail(Error::FromErrno("open", path, ENOENT));
    return std::unique_ptr<File>(new FakeFile(it->second, path));
  }
  Result<FileStatus> Stat(const std::string& path) override {
    auto it = paths.find(path);
    if (it == paths.end()) return Fail(Error::FromErrno("stat", path, ENOENT));
    return Status(*it->second);
  }
  bool Exists(const std::string& path) override { return paths.count(path) > 0; }
  Result<std::vector<std::string>> List(const std::string& dir) override {
    std::vector<std::string> names;
    // Only direct children are listed, in sorted map order. For dir "/logs", "/logs/a.log" gives
    // "a.log", while "/logs/old/b.log" and "/logsx/c" are skipped.
    for (auto& [p, n] : paths)
      if (p.size() > dir.size() + 1 && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/' &&
          p.find('/', dir.size() + 1) == std::string::npos)
        names.push_back(p.substr(dir.size() + 1));
    return names;
  }

 private:
  static FileStatus Status(const Inode& n) {
    return FileStatus{1, n.ino, static_cast<int64_t>(n.data.size())};
  }

  class FakeFile final : public File {
   public:
    FakeFile(std::shared_ptr<Inode> n, std::string path) : n(std::move(n)), path(std::move(path)) {}
    Result<size_t> Read(char* buf, size_t want) override {
      if (n->readErrno) return Fail(Error::FromErrno("read", path, n->readErrno));
      if (pos >= n->data.size()) return size_t{0};
      size_t got = std::min(want, n->data.size() - pos);
      n->data.copy(buf, got, pos);
      pos += got;
      return got;
    }
    Result<int64_t> Seek(int64_t offset, int whence) override {
      // whence 0 counts from the start, 1 from the current position, and any other value from the
      // end. Seeking past the end is allowed.
      int64_t base = whence == 0 ? 0 : whence == 1 ? static_cast<int64_t>(pos)
                                                   : static_cast<int64_t>(n->data.size());
      // A negative target fails and leaves the position unchanged.
      if (base + offset < 0) return Fail(Error::FromErrno("seek", path, EINVAL));
      pos = static_cast<size_t>(base + offset);
      return static_cast<int64_t>(pos);
    }
    Result<FileStatus> Stat() override { return FakeFileSystem::Status(*n); }

   private:
    std::shared_ptr<Inode> n;
    std::string path;
    size_t pos = 0;
  };

  std::map<std::string, std::shared_ptr<Inode>> paths;
  std::map<std::string, int> openErrno;
  uint64_t nextIno = 1;
};

// Counts the follower's watch calls.
class FakeHost final : public Host {
 public:
  void Watch() override {
    watching = true;
    ++watches;
  }
  void Unwatch() override { watching = false; }
  bool watching = false;
  int watches = 0;
};

// Collects records; refuses them while `open` is false.
class Collector final : public RecordOut {
 public:
  // A taken offer moves the strings out but leaves the deque's entries in place. Clearing it is
  // left to the caller.
  bool Offer(std::deque<std::string>& ready, const ReadPosition& after) override {
    if (!open) return false;
    for (std::string& r : ready) records.push_back(std::move(r));
    positions.push_back(after);
    return true;
  }
  std::vector<std::string> records;
  std::vector<ReadPosition> positions;  // one per offer taken
  bool open = true;
};

}  // namespace qcla::tail::testing
