// Seeded random sequences of writes, rotations, truncations, deletions and
// re-creations against the follower, checked against a model of which lines
// may and must come out.
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "follower_rig.h"

namespace qcla::tail::testing {
namespace {

constexpr const char* kPath = FollowerRig::kPath;

struct Scenario {
  bool truncations;  // copytruncate and deletions without re-creation may lose lines
  int seeds;
};

class Model {
 public:
  Model(FollowerRig& rig, uint32_t seed, bool truncations)
      : rig(rig), rnd(seed), truncations(truncations) {}

  void Step() {
    switch (Pick(truncations ? 9 : 7)) {
      case 0:
      case 1:
      case 2: WriteLines(rig.fs, kPath, 1 + Pick(5)); NotifyMaybe(kWrite); break;
      case 3: SplitLine(); break;
      case 4: Rotate(); break;
      case 5: rig.Sleep(std::chrono::milliseconds(Pick(3000))); break;
      case 6: NotifyMaybe(kAttrib); break;
      case 7:  // copytruncate: the writer goes on at the start of the file.
        // Seen before the file grows past the read position again; else
        // the follower cannot tell that the file was truncated.
        rig.fs.Truncate(kPath);
        rig.Notify(kWrite);
        break;
      case 8:  // deleted; re-created only after a while, if at all
        rig.fs.Remove(kPath);
        rig.Sleep(std::chrono::milliseconds(Pick(15000)));
        WriteLines(rig.fs, kPath, 1);
        break;
    }
  }

  void Check() {
    rig.Sleep(std::chrono::seconds(30));  // every timer has fired
    std::vector<std::string> got = rig.Take();
    if (!truncations) {
      EXPECT_FALSE(rig.follower->ended()) << rig.follower->Err().message();
      EXPECT_EQ(got, written);
      return;
    }
    // Lines may be lost, but never joined, repeated or reordered. A line
    // whose end was truncated away before it was read comes out as the
    // piece that was read: a prefix of the written line.
    int last = -1;
    for (const std::string& r : got) {
      bool whole = r.rfind("line-", 0) == 0 && r.size() > 5 &&
                   r.find_first_not_of("0123456789", 5) == std::string::npos;
      if (!whole) {
        ASSERT_EQ(std::string("line-").rfind(r.substr(0, 5), 0), 0u)
            << "not a line or its start: " << ::testing::PrintToString(r);
        ASSERT_EQ(r.find('\n'), std::string::npos) << ::testing::PrintToString(r);
        continue;
      }
      int n = std::stoi(r.substr(5));
      ASSERT_GT(n, last) << "repeated or reordered";
      last = n;
    }
    if (rig.follower->ended()) {
      EXPECT_EQ(rig.follower->Err().message().rfind(std::string("open ") + kPath, 0), 0u);
    }
  }

 private:
  unsigned Pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rnd); }

  void WriteLines(FakeFileSystem& fs, const std::string& path, unsigned n) {
    std::string bytes;
    for (unsigned i = 0; i < n; ++i) {
      written.push_back("line-" + std::to_string(next++));
      bytes += (Pick(4) == 0 ? "  " : "") + written.back() + (Pick(4) == 0 ? "\r\n" : "\n");
    }
    fs.Append(path, bytes);
  }

  // A writer that writes one line in two pieces.
  void SplitLine() {
    std::string line = "line-" + std::to_string(next++);
    written.push_back(line);
    size_t cut = 1 + Pick(static_cast<unsigned>(line.size()));
    rig.fs.Append(kPath, line.substr(0, cut));
    NotifyMaybe(kWrite);
    rig.Sleep(std::chrono::milliseconds(Pick(500)));
    rig.fs.Append(kPath, line.substr(cut) + "\n");
    NotifyMaybe(kWrite);
  }

  // Rename + create, spaced so that the follower has switched to the newest
  // file (by notification or by its poll) before the next rotation.
  void Rotate() {
    if (rig.now - lastRotate < std::chrono::seconds(13) || !rig.fs.Exists(kPath)) return;
    lastRotate = rig.now;
    std::string old = std::string(kPath) + "." + std::to_string(++rotations);
    rig.fs.Rename(kPath, old);
    NotifyMaybe(kRename);
    if (Pick(2)) WriteLines(rig.fs, old, 1 + Pick(3));  // the writer has not reopened yet
    WriteLines(rig.fs, kPath, Pick(3));
    if (Pick(2)) NotifyMaybe(kCreate);
  }

  // Notifications may be lost (a full kernel queue, a failed watch).
  void NotifyMaybe(unsigned kind) {
    if (Pick(4) != 0) rig.Notify(kind);
  }

  FollowerRig& rig;
  std::mt19937 rnd;
  bool truncations;
  std::vector<std::string> written;
  int next = 0;
  int rotations = 0;
  TimePoint lastRotate{};
};

TEST(FollowerModelTest, RandomSequencesAgreeWithTheModel) {
  for (Scenario sc : {Scenario{false, 150}, Scenario{true, 150}}) {
    for (int seed = 1; seed <= sc.seeds; ++seed) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " truncations " << sc.truncations);
      FollowerRig rig;
      rig.fs.Append(kPath, "before start\n");
      rig.Start(seed % 3 == 0 ? "^line" : "");
      Model model(rig, static_cast<uint32_t>(seed), sc.truncations);
      for (int i = 0; i < 200 && !rig.follower->ended(); ++i) model.Step();
      model.Check();
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace qcla::tail::testing
