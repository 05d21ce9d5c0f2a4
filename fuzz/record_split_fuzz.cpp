// Any bytes as a followed file's content, with an optional start-of-record
// pattern: the records are the same whether the bytes arrive in one read or
// in reads cut at arbitrary places, and no record is empty or has white
// space at either end of a line.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>

#include "sources/tail/record_assembler.h"
#include "text/trim.h"

namespace {

std::deque<std::string> Records(std::string_view pattern, std::string_view content,
                                FuzzedDataProvider* cuts) {
  qcla::tail::RecordAssembler assembler(pattern);
  while (!content.empty()) {
    size_t n = cuts == nullptr ? content.size()
                               : cuts->ConsumeIntegralInRange<size_t>(1, content.size());
    assembler.Feed(content.substr(0, n));
    content.remove_prefix(n);
  }
  assembler.FlushAll();
  return std::move(assembler.ready());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string pattern = in.ConsumeBool() ? in.ConsumeRandomLengthString(32) : std::string();
  std::string content = in.ConsumeRandomLengthString();

  std::deque<std::string> whole = Records(pattern, content, nullptr);
  for (const std::string& record : whole) {
    if (record.empty()) std::abort();
    std::string_view rest(record);
    while (true) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (line.empty() || qcla::text::TrimSpace(line) != line) std::abort();
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  if (Records(pattern, content, &in) != whole) std::abort();
  return 0;
}
