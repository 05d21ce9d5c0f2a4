// Any bytes as a spool segment and as a checkpoint file: the reader ends,
// moves only forward, hands back only records whose checksums hold, and
// every payload it returns either decodes or is refused with an error; a
// checkpoint that parses encodes back to the same value.
#include <sys/mman.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "logging/logger.h"
#include "spool/checkpoint.h"
#include "spool/entry_codec.h"
#include "spool/record_log_reader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Damage reports are the expected outcome here; keep them off the output.
  qcla::logging::SetDestinationForTest(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  auto cp = qcla::spool::DecodeCheckpoint(bytes);
  if (cp) {
    auto again = qcla::spool::DecodeCheckpoint(qcla::spool::EncodeCheckpoint(*cp));
    if (!again || !(*again == *cp)) std::abort();
  }

  int fd = ::memfd_create("segment", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    return 0;
  }
  auto reader = qcla::spool::RecordLogReader::Open("/proc/self/fd/" + std::to_string(fd), 0,
                                                   /*reportDamage=*/true);
  ::close(fd);
  if (!reader) return 0;
  std::string payload;
  uint64_t last = 0;
  for (;;) {
    auto next = reader->Read(size, /*sealed=*/true, payload);
    if (!next) std::abort();
    if (*next == qcla::spool::RecordLogReader::Next::kEnd) break;
    if (reader->offset() <= last || reader->offset() > size) std::abort();
    last = reader->offset();
    (void)qcla::spool::DecodeEntry(payload);
  }
  return 0;
}
