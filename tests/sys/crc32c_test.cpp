#include <gtest/gtest.h>

#include <string>

#include "sys/crc32c.h"

namespace qcla::sys {
namespace {

// Known values of CRC32C, and every split of a text: the checksum of a cut
// record's pieces must chain to that of the whole, by either way of
// computing it.
TEST(Crc32c, KnownValuesAndExtensionAgreeInBothWays) {
  struct Case {
    std::string data;
    uint32_t want;
  } cases[] = {
      {"", 0},
      {"a", 0xC1D04330},
      {"123456789", 0xE3069283},
      {std::string(32, '\0'), 0x8A9136AA},
      {std::string(32, '\xff'), 0x62A8AB43},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Crc32c(c.data), c.want) << c.data.size();
    EXPECT_EQ(Crc32cSoftware(0, c.data), c.want) << c.data.size();
  }
  std::string text;
  for (int i = 0; i < 100; ++i) text.push_back(static_cast<char>(i * 37 + 11));
  uint32_t whole = Crc32cSoftware(0, text);
  EXPECT_EQ(Crc32c(text), whole);
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    std::string_view a(text.data(), cut), b(text.data() + cut, text.size() - cut);
    EXPECT_EQ(Crc32cExtend(Crc32c(a), b), whole) << cut;
    EXPECT_EQ(Crc32cSoftware(Crc32cSoftware(0, a), b), whole) << cut;
  }
}

}  // namespace
}  // namespace qcla::sys
