// The recording on a full disk, made real with a file-size limit (writes past
// it fail with EFBIG, as they fail with ENOSPC on a full disk): a file whose
// header cannot be written is not left behind, the first failed write's error
// is kept, and what the files took and refused is counted so that the counts
// match the file once it can be written again.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "media/AviWriter.h"
#include "media/MediaSink.h"
#include "platform/ManualEventLoop.h"
#include "tests/support/AviReaders.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/MediaSinkTestSupport.h"
#include "tests/support/RecordingMaterial.h"
#include "tests/support/TempDir.h"

namespace stationhub::media {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using stationhub::testing::FileSizeLimit;
using stationhub::testing::TempDir;

// Far below the header the writer puts at the start of every file.
constexpr uint64_t kBelowTheHeader = 4096;

TEST(RecordingFullDisk, AFileWhoseHeaderCannotBeWrittenIsRemoved) {
  TempDir dir;
  const std::string fresh = dir.file("fresh.avi");
  const std::string replaced = dir.file("replaced.avi");
  std::ofstream(replaced) << "an older recording";
  {
    FileSizeLimit full(kBelowTheHeader);
    ASSERT_TRUE(full.ok());
    for (const std::string& name : {fresh, replaced}) {
      SCOPED_TRACE(name);
      AviWriter w;
      EXPECT_FALSE(w.Open(name));
      EXPECT_FALSE(w.isOpen());
      EXPECT_EQ(w.writeError(), EFBIG);
      EXPECT_FALSE(fs::exists(name));
    }
    // The sink's Open says the file was not created, and says why.
    testing::FakeOwner owner;
    platform::ManualEventLoop loop;
    MediaSink sink(owner, loop);
    sink.SetSavedFileName(fresh);
    EXPECT_EQ(sink.Open(), 3);
    EXPECT_EQ(sink.recordingWriteError(), EFBIG);
    EXPECT_FALSE(fs::exists(fresh));
  }
  // With room again the same name is created as ever.
  AviWriter w;
  ASSERT_TRUE(w.Open(fresh));
  EXPECT_EQ(w.writeError(), 0);
  EXPECT_TRUE(w.Close());
}

TEST(RecordingFullDisk, FailedWritesAreCountedAndWhatWasTakenReachesTheFile) {
  TempDir dir;
  const std::string file = dir.file("full.avi");
  const auto frames = testing::encodeAtRate(320, 240, 40, 10, 2500, 100);
  const auto blocks = testing::imaBlocks(40);
  testing::FakeOwner owner;
  owner.visible = false;
  platform::ManualEventLoop loop;
  MediaSink sink(owner, loop);
  sink.SetSavedFileName(file);
  ASSERT_EQ(sink.Open(), 0);
  const Bytes vh = testing::videoHeader(320, 240, 1);
  const Bytes ah = testing::audioHeader(8000, 32216);
  ASSERT_EQ(sink.PutHeader(true, vh.data(), static_cast<uint32_t>(vh.size())), 0);
  ASSERT_EQ(sink.PutHeader(false, ah.data(), static_cast<uint32_t>(ah.size())), 0);
  auto put = [&](size_t i) {
    const auto& f = frames[i];
    const int v = sink.PutData(true, static_cast<uint32_t>(i), f.key ? 1 : 0, f.data.data(),
                               static_cast<uint32_t>(f.data.size()));
    const int a =
        sink.PutData(false, 0, 1, blocks[i].data(), static_cast<uint32_t>(blocks[i].size()));
    return std::pair{v, a};
  };
  for (size_t i = 0; i < 10; ++i) ASSERT_EQ(put(i), std::pair(0, 0)) << i;
  sink.FlushRecording();
  EXPECT_EQ(sink.recordingWriteError(), 0);
  EXPECT_EQ(sink.recordingCounts().videoWritten, 10u);
  EXPECT_EQ(sink.recordingCounts().audioWritten, 10u);

  int refused = 0;
  {
    // The disk is full from here on.
    FileSizeLimit full(fs::file_size(file));
    ASSERT_TRUE(full.ok());
    for (size_t i = 10; i < 30; ++i) {
      const auto [v, a] = put(i);
      refused += (v == 2) + (a == 2);
    }
    EXPECT_EQ(sink.recordingWriteError(), EFBIG);
  }
  const SinkRecording::Counts during = sink.recordingCounts();
  EXPECT_GT(refused, 0);
  EXPECT_EQ(during.videoFailed + during.audioFailed, static_cast<uint64_t>(refused));
  EXPECT_EQ(during.videoWritten + during.videoFailed, 30u);
  EXPECT_EQ(during.audioWritten + during.audioFailed, 30u);
  // Only what was buffered before the first failed write was taken: once a
  // write has failed, the writer takes nothing until it can write again.
  EXPECT_GE(during.videoFailed, 18u);

  for (size_t i = 30; i < 40; ++i) EXPECT_EQ(put(i), std::pair(0, 0)) << i;
  ASSERT_EQ(sink.Close(), 0);
  const SinkRecording::Counts after = sink.recordingCounts();
  EXPECT_EQ(after.videoWritten, during.videoWritten + 10);

  // Every frame counted as written is in the file; each refused one is a
  // dropped (empty) frame that keeps the timing.
  const auto chunks = testing::chunksOf(testing::parseAvi(file), 0);
  uint64_t pictures = 0, dropped = 0;
  for (const auto& c : chunks) ++(c.size > 0 ? pictures : dropped);
  EXPECT_EQ(pictures, after.videoWritten);
  EXPECT_EQ(dropped, after.videoFailed);
  EXPECT_EQ(testing::decodeAll(file).status, 0);
}

}  // namespace
}  // namespace stationhub::media
