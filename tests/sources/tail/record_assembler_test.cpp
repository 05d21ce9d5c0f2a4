#include "sources/tail/record_assembler.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qcla::tail {
namespace {

using Records = std::vector<std::string>;

// Feeds `reads` one after another and then flushes everything; `before`
// holds the records that came out before the final flush.
struct Case {
  const char* name;
  std::string pattern;
  std::vector<std::string> reads;
  Records before;
  Records after;  // the records the final flush adds
};

TEST(RecordAssemblerTest, SplitsTrimsAndGroups) {
  const Case cases[] = {
      {"two lines in one read", "", {"a\nb\n"}, {"a", "b"}, {}},
      {"white space and carriage return", "", {"  a \t\r\nb\r\n"}, {"a", "b"}, {}},
      {"blank lines give nothing", "", {"\n   \n\t\r\n"}, {}, {}},
      {"unicode white space is trimmed", "", {"\u00a0x\u3000\n"}, {"x"}, {}},
      {"invalid utf-8 is not white space", "", {"\xa0x\n"}, {"\xa0x"}, {}},
      {"a line in two reads is one record", "", {"hel", "lo\nwor", "ld\n"}, {"hello", "world"}, {}},
      {"a kept piece waits for a flush", "", {"a\nhalf"}, {"a"}, {"half"}},
      {"a piece of white space flushes to nothing", "", {"a\n  "}, {"a"}, {}},
      {"groups in one read",
       "^L[14]",
       {"L1\nL2\nL3\nL4\n"},
       {"L1\nL2\nL3"},
       {"L4"}},
      {"a group continues across reads",
       "^L[14]",
       {"L1\n", "L2\nL3\n", "L4\n"},
       {"L1\nL2\nL3"},
       {"L4"}},
      {"lines before the first match form their own record",
       "^START",
       {"x\ny\nSTART 1\nz\n"},
       {"x\ny"},
       {"START 1\nz"}},
      {"empty lines are left out of a group",
       "^START",
       {"START\n\n  \nmore\nSTART\n"},
       {"START\nmore"},
       {"START"}},
      {"the pattern matches anywhere in the trimmed line",
       "ERR",
       {"  an ERR here\ncont\nERR again\n"},
       {"an ERR here\ncont"},
       {"ERR again"}},
      {"an invalid pattern matches nothing", "(", {"a\nb\n", "c\n"}, {}, {"a\nb\nc"}},
      {"a kept piece joins the group when flushed", "^S", {"S1\ntail"}, {}, {"S1\ntail"}},
  };
  for (const Case& c : cases) {
    RecordAssembler a(c.pattern);
    for (const std::string& r : c.reads) a.Feed(r);
    Records got(a.ready().begin(), a.ready().end());
    EXPECT_EQ(got, c.before) << c.name;
    a.ready().clear();
    a.FlushAll();
    got.assign(a.ready().begin(), a.ready().end());
    EXPECT_EQ(got, c.after) << c.name;
  }
}

TEST(RecordAssemblerTest, RecordsDoNotDependOnHowBytesAreCut) {
  const std::string text =
      "START one\n  cont a\r\n\nSTART two\ncont b\ncont c\n  \nfree line\nSTART three\n";
  for (std::string pattern : {"", "^START"}) {
    RecordAssembler whole(pattern);
    whole.Feed(text);
    whole.FlushAll();
    Records want(whole.ready().begin(), whole.ready().end());
    for (size_t step = 1; step <= 7; ++step) {
      RecordAssembler cut(pattern);
      for (size_t i = 0; i < text.size(); i += step) cut.Feed(std::string_view(text).substr(i, step));
      cut.FlushAll();
      EXPECT_EQ(Records(cut.ready().begin(), cut.ready().end()), want)
          << "pattern " << pattern << " step " << step;
    }
  }
}

TEST(RecordAssemblerTest, OversizedPiecesAndGroupsAreCutAtTheBound) {
  RecordAssembler lines("", 8);
  // A line that is still unfinished when 8 bytes are kept is cut there.
  for (const char* piece : {"0123", "4567", "89abc\n"}) lines.Feed(piece);
  Records got(lines.ready().begin(), lines.ready().end());
  EXPECT_EQ(got, (Records{"01234567", "89abc"}));

  RecordAssembler groups("^S", 8);
  groups.Feed("S\naaaa\nbbbb\ncc\n");
  got.assign(groups.ready().begin(), groups.ready().end());
  EXPECT_EQ(got, (Records{"S\naaaa"}));  // "bbbb" would take the group past 8 bytes
  groups.FlushAll();
  EXPECT_EQ(groups.ready().back(), "bbbb\ncc");
}

// A bound that is a power of two falls inside a line of three-byte
// characters: the cut comes before the character it would split, and the
// character starts the next record. No record passes the bound, however
// the bytes arrive.
TEST(RecordAssemblerTest, CutsNeverSplitACharacter) {
  const std::string euro = "\xe2\x82\xac";
  std::string line;
  for (int i = 0; i < 700; ++i) line += euro;  // 2100 bytes
  struct Case {
    std::string pattern;
    size_t readSize;
  } cases[] = {{"", 2101}, {"", 1}, {"", 1024}, {"^S", 2101}, {"^S", 7}};
  for (const Case& c : cases) {
    RecordAssembler a(c.pattern, 1024, "/var/log/euros.log");
    std::string content = line + "\n";
    for (size_t at = 0; at < content.size(); at += c.readSize) {
      a.Feed(std::string_view(content).substr(at, c.readSize));
    }
    a.FlushAll();
    Records got(a.ready().begin(), a.ready().end());
    // 1024 = 3 * 341 + 1: every full record holds 341 characters.
    Records want{line.substr(0, 1023), line.substr(1023, 1023), line.substr(2046)};
    EXPECT_EQ(got, want) << c.pattern << " reads of " << c.readSize;
  }
}

// Whatever the moment, reading the file again from resumeOffset() gives
// exactly the records not made yet: none lost, none repeated. Checked after
// every read, for lines, groups, blank lines, kept pieces and cut lines.
TEST(RecordAssemblerTest, TheResumeOffsetRebuildsExactlyTheRecordsNotMadeYet) {
  struct ResumeCase {
    const char* name;
    std::string pattern;
    std::string content;
    size_t maxRecord;
  };
  const ResumeCase cases[] = {
      {"lines", "", "alpha\n  beta \n\n\ngamma\ndelta\nepsilon", 100},
      {"groups", "^S", "x\nS1\n a\n\n b\nS2\nS3\n c\ntail", 100},
      {"groups cut at the bound", "^S", "S1\naaaa\nbbbb\ncccc\nS2\ndddd\n", 10},
      {"long lines cut", "", "0123456789abcdefghij\nshort\n0123456789012", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto all = [&](uint64_t from) {
      RecordAssembler a(c.pattern, c.maxRecord);
      a.Restart(from);
      a.Feed(std::string_view(c.content).substr(from));
      a.FlushAll();
      return Records(a.ready().begin(), a.ready().end());
    };
    const Records whole = all(0);
    for (size_t piece : {1, 3, 7}) {
      RecordAssembler a(c.pattern, c.maxRecord);
      size_t made = 0;
      for (size_t at = 0; at < c.content.size(); at += piece) {
        a.Feed(std::string_view(c.content).substr(at, piece));
        made += a.ready().size();
        a.ready().clear();
        if (a.made() == 0) continue;
        ASSERT_EQ(a.made(), made);
        Records rest(whole.begin() + static_cast<long>(made), whole.end());
        EXPECT_EQ(all(a.resumeOffset()), rest) << "piece " << piece << " at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace qcla::tail
