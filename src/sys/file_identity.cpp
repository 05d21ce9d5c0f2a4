/*
 * Fingerprints an open file by its device, inode and the CRC32C of its leading bytes, and later
 * compares an open file against such a fingerprint. Both functions read the head with pread.
 * IdentifyFile records how many bytes it hashed, and IsSameFile rereads exactly that many, so a
 * file that has only grown still matches.
 */
#include "sys/file_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "sys/crc32c.h"

namespace qcla::sys {

namespace {

// Reads up to `n` bytes from the start of `fd` (fewer only at its end).
Result<std::string> ReadHead(int fd, const std::string& path, size_t n) {
  std::string head(n, '\0');
  size_t got = 0;
  while (got < n) {
    // pread at offset got leaves the descriptor's position wherever a reader left it.
    ssize_t r = ::pread(fd, head.data() + got, n - got, static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read", path));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  head.resize(got);
  return head;
}

}  // namespace

Result<FileIdentity> IdentifyFile(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(Error::FromErrno("stat", path));
  size_t n = std::min<size_t>(FileIdentity::kHeadBytes,
                              static_cast<size_t>(std::max<off_t>(st.st_size, 0)));
  auto head = ReadHead(fd, path, n);
  if (!head) return Fail(head.error());
  FileIdentity id;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  id.headLength = static_cast<uint32_t>(head->size());
  id.headChecksum = Crc32c(*head);
  return id;
}

Result<bool> IsSameFile(int fd, const std::string& path, const FileIdentity& saved) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(Error::FromErrno("stat", path));
  if (static_cast<uint64_t>(st.st_dev) != saved.device ||
      static_cast<uint64_t>(st.st_ino) != saved.inode) {
    // A different device or inode means a different file, decided without reading anything.
    return false;
  }
  auto head = ReadHead(fd, path, saved.headLength);
  if (!head) return Fail(head.error());
  // A file now shorter than headLength yields fewer bytes and fails on the length, whatever its
  // checksum would be.
  return head->size() == saved.headLength && Crc32c(*head) == saved.headChecksum;
}

}  // namespace qcla::sys
