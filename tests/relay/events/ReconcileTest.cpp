// The index against the folder at start: the plan as a table, and a damaged
// index set aside and rebuilt from the clips.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "relay/events/ClipName.h"
#include "relay/events/MotionEvents.h"
#include "relay/events/Reconcile.h"
#include "tests/support/TempDir.h"

namespace stationhub::relay::events {
namespace {

using stationhub::testing::TempDir;

// Two well-formed clip names with different stations and channels; kClipB's station 2 and channel
// 3 are what the adoption check at the end reads back from its name.
const std::string kClipA = "s0-ch1-20261216T011500.123Z.avi";
const std::string kClipB = "s2-ch3-20261216T011600.000Z.avi";

// Builds an index row with a fixed start of 1000 ms; the end defaults to 2000, so a row is
// consistent unless a case passes an earlier end, as "end before start" does with 0.
EventRow row(int64_t id, const std::string& file, ClipState state, int64_t bytes,
             int64_t endMs = 2000) {
  EventRow r;
  r.id = id;
  r.file = file;
  r.state = state;
  r.bytes = bytes;
  r.startMs = 1000;
  r.endMs = endMs;
  return r;
}

TEST(ReconcileTest, FilesAndRowsThatDisagree) {
  // One case per disagreement: the index rows and folder listing given to reconcile, then the ids
  // it should drop, the (id, state) pairs it should update, and the files it should adopt and
  // ignore.
  struct Case {
    const char* what;
    std::vector<EventRow> rows;
    std::vector<FileOnDisk> files;
    std::vector<int64_t> drop;
    std::vector<std::pair<int64_t, ClipState>> update;  // id, state after
    std::vector<std::string> adopt;
    std::vector<std::string> ignored;
  };
  // A row whose file is gone is dropped, a row still marked writing becomes cut short, a size or
  // end that disagrees is rewritten, and a valid clip name without a row is adopted; the index
  // file and its companions appear in no list at all.
  const std::vector<Case> cases = {
      {"agreeing", {row(1, kClipA, ClipState::kComplete, 10)}, {{kClipA, 10, 5}}, {}, {}, {}, {}},
      {"clip deleted by hand", {row(1, kClipA, ClipState::kComplete, 10)}, {}, {1}, {}, {}, {}},
      {"written when the relay died",
       {row(1, kClipA, ClipState::kWriting, 10)},
       {{kClipA, 30, 5}},
       {},
       {{1, ClipState::kCutShort}},
       {},
       {}},
      {"size changed",
       {row(1, kClipA, ClipState::kComplete, 10)},
       {{kClipA, 11, 5}},
       {},
       {{1, ClipState::kComplete}},
       {},
       {}},
      {"end before start",
       {row(1, kClipA, ClipState::kComplete, 10, 0)},
       {{kClipA, 10, 5}},
       {},
       {{1, ClipState::kComplete}},
       {},
       {}},
      {"stray clip adopted, stray file ignored, own files left alone",
       {},
       {{kClipB, 50, 9},
        {"notes.txt", 3, 9},
        {kIndexFileName, 4096, 9},
        {std::string(kIndexFileName) + "-wal", 4096, 9},
        {std::string(kIndexFileName) + ".damaged-17", 4096, 9}},
       {},
       {},
       {kClipB},
       {"notes.txt"}},
      {"an empty clip and a name out of range are not adopted",
       {},
       {{kClipB, 0, 9},
        {"s9-ch1-20261216T011500.123Z.avi", 10, 9},
        {"s0-ch1-20261399T011500.123Z.avi", 10, 9}},
       {},
       {},
       {},
       {kClipB, "s9-ch1-20261216T011500.123Z.avi", "s0-ch1-20261399T011500.123Z.avi"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // reconcile gets only the rows and the listing here, so each case needs no folder or database.
    const ReconcilePlan plan = reconcile(c.rows, c.files);
    EXPECT_EQ(plan.drop, c.drop);
    std::vector<std::pair<int64_t, ClipState>> updated;
    // Every updated row must name a listed file, carry that file's size and not end before it
    // starts, which is how the "end before start" case (end 0, start 1000) is checked as repaired.
    for (const EventRow& r : plan.update) {
      updated.emplace_back(r.id, r.state);
      const auto file = std::find_if(c.files.begin(), c.files.end(),
                                     [&](const FileOnDisk& f) { return f.name == r.file; });
      ASSERT_NE(file, c.files.end());
      EXPECT_EQ(r.bytes, file->bytes) << "the file's size wins";
      EXPECT_GE(r.endMs, r.startMs);
    }
    // Drop, update and adopt are compared in order, so their order in the plan matters; ignored
    // names are sorted on both sides, so theirs does not.
    EXPECT_EQ(updated, c.update);
    std::vector<std::string> adopted;
    for (const EventRow& r : plan.adopt) adopted.push_back(r.file);
    EXPECT_EQ(adopted, c.adopt);
    std::vector<std::string> ignored = plan.ignored;
    std::sort(ignored.begin(), ignored.end());
    std::vector<std::string> expected = c.ignored;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ignored, expected);
  }
  // An adopted clip takes its station, channel and start from its name, its end from its file.
  const int64_t start = parseClipFileName(kClipB)->startMs;
  // The listing's third value, start + 4321, becomes the adopted row's end, so this clip spans
  // 4321 ms.
  const ReconcilePlan plan = reconcile({}, {{kClipB, 50, start + 4321}});
  ASSERT_EQ(plan.adopt.size(), 1u);
  EXPECT_EQ(plan.adopt[0].station, 2);
  EXPECT_EQ(plan.adopt[0].channel, 3);
  EXPECT_EQ(plan.adopt[0].startMs, start);
  EXPECT_EQ(plan.adopt[0].endMs, start + 4321);
  EXPECT_EQ(plan.adopt[0].state, ClipState::kAdopted);
}

// Formats a name and parses it back; the rejected names add a suffix, change the leading letter,
// drop the milliseconds or add a path, so only a bare name in the exact form parses.
TEST(ReconcileTest, ClipNamesGoBothWays) {
  const ClipName name{3, 2, 1797382560123};
  const std::string text = clipFileName(name);
  EXPECT_EQ(text, "s3-ch2-20261216T005600.123Z.avi");
  const auto back = parseClipFileName(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->station, 3);
  EXPECT_EQ(back->channel, 2);
  EXPECT_EQ(back->startMs, name.startMs);
  for (const char* other :
       {"s3-ch2-20261216T005600.123Z.avi.part", "x3-ch2-20261216T005600.123Z.avi",
        "s3-ch2-20261216T005600Z.avi", "../s3-ch2-20261216T005600.123Z.avi"})
    EXPECT_FALSE(parseClipFileName(other)) << other;
}

// A damaged index is kept under another name, never deleted, and a new one
// is filled from the clips in the folder.
TEST(ReconcileTest, ADamagedIndexIsSetAsideAndRebuiltFromTheClips) {
  TempDir dir;
  const std::string garbage = "this is no database, only text that happens to be here\n";
  {
    // Each stream is a temporary, so its file is written and closed before the engine opens the
    // folder.
    std::ofstream(dir.file(kIndexFileName)) << garbage;
    std::ofstream(dir.file(kClipA)) << std::string(100, 'a');
    std::ofstream(dir.file(kClipB)) << std::string(200, 'b');
    std::ofstream(dir.file("notes.txt")) << "left alone";
  }
  std::vector<std::string> log;
  {
    // Only the folder is set; start runs the check against the folder, and stop closes the index
    // before the catalog below opens it.
    EventOptions options;
    options.dir = dir.path().string();
    MotionEvents events(options, [&](const std::string& line) { log.push_back(line); });
    std::string error;
    ASSERT_TRUE(events.start(error)) << error;
    events.stop();
  }
  // The set-aside copy is found by its name prefix; a file with the .db-wal extension is skipped
  // so that only the main copy is compared with the text written.
  std::string aside;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    if (entry.path().filename().string().rfind("events.db.damaged-", 0) == 0 &&
        entry.path().extension() != ".db-wal")
      aside = entry.path().string();
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(stationhub::testing::readFile(aside), garbage);
  EXPECT_TRUE(std::filesystem::exists(dir.file("notes.txt")));

  // The rebuilt index holds both clips; kClipB starts later by its name, so it lists first, with
  // its size taken from the 200-byte file.
  EventCatalog catalog(dir.path().string());
  EventCatalog::Page page;
  ASSERT_TRUE(catalog.list({}, 0, 10, page));
  ASSERT_EQ(page.total, 2);
  EXPECT_EQ(page.rows[0].file, kClipB) << "newest first";
  EXPECT_EQ(page.rows[0].bytes, 200);
  EXPECT_EQ(page.rows[1].file, kClipA);
  EXPECT_EQ(page.rows[1].state, ClipState::kAdopted);
  // Counts log lines containing a phrase; each message below is expected exactly once.
  const auto said = [&](const std::string& what) {
    return std::count_if(log.begin(), log.end(),
                         [&](const std::string& l) { return l.find(what) != std::string::npos; });
  };
  EXPECT_EQ(said("the index was damaged"), 1) << ::testing::PrintToString(log);
  EXPECT_EQ(said("notes.txt"), 1);
  EXPECT_EQ(said("2 clips adopted"), 1);
}

}  // namespace
}  // namespace stationhub::relay::events
