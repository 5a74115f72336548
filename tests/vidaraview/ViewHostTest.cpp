// The vidara-view window on the offscreen platform, with ViewerCtrl from the
// Vidara module beside the test: a recording played and driven by its keys
// (pause, seek by five seconds, start and end, close), with the position and
// the end in the status line; and the red REC sign while it records.
#include "tools/vidara-view/ViewHost.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/AviReaders.h"
#include "tests/support/FreePorts.h"
#include "tests/support/TempDir.h"

namespace stationhub::tools {
namespace {

namespace mt = media::testing;

class ViewHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new stationhub::testing::TempDir("viewhost");
    // Twelve seconds as this system records them, a key frame every second.
    clip_ = dir_->path() / "clip.avi";
    const mt::CommandResult made = mt::run(
        "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
        "sine=f=440:sample_rate=8000 -t 12 -c:v mpeg4 -g 25 -c:a adpcm_ima_wav -ac 1 " +
        mt::quoted(clip_));
    ASSERT_EQ(made.status, 0) << made.output;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Waits, with the window's events running, until the status line holds `text`.
  static bool statusShows(ViewHost& host, const QString& text, int ms = 5000) {
    return QTest::qWaitFor(
        [&] {
          host.refreshStatus();
          return host.statusText().contains(text);
        },
        ms);
  }

  static stationhub::testing::TempDir* dir_;
  static std::filesystem::path clip_;
};
stationhub::testing::TempDir* ViewHostTest::dir_ = nullptr;
std::filesystem::path ViewHostTest::clip_;

ViewOptions playing(const std::filesystem::path& file) {
  ViewOptions o;
  o.play = file.string();
  return o;
}

TEST_F(ViewHostTest, PlaybackIsDrivenByThePlayersKeys) {
  ViewHost host(playing(clip_));
  host.resize(500, 400);
  host.show();
  ASSERT_EQ(host.start(), ViewHost::kExitOk);
  ASSERT_TRUE(statusShows(host, QStringLiteral("Playing "))) << host.statusText().toStdString();
  EXPECT_TRUE(host.statusText().contains(QStringLiteral("clip.avi")));
  EXPECT_TRUE(host.statusText().endsWith(QStringLiteral(" / 0:12")));

  QTest::keyClick(&host, Qt::Key_Space);
  ASSERT_TRUE(host.statusText().startsWith(QStringLiteral("Paused ")))
      << host.statusText().toStdString();
  const QString held = host.statusText();
  QTest::qWait(1200);
  host.refreshStatus();
  EXPECT_EQ(host.statusText(), held);

  // Paused, each key moves to the key frame at or before its target (one a
  // second here) and stays paused there.
  const struct {
    Qt::Key key;
    const char* position;
  } moves[] = {{Qt::Key_Right, "0:05 / 0:12"}, {Qt::Key_Right, "0:10 / 0:12"},
               {Qt::Key_Right, "0:11 / 0:12"}, {Qt::Key_Left, "0:06 / 0:12"},
               {Qt::Key_Home, "0:00 / 0:12"},  {Qt::Key_End, "0:11 / 0:12"}};
  for (const auto& m : moves) {
    QTest::keyClick(&host, m.key);
    EXPECT_TRUE(statusShows(host, QStringLiteral("Paused ")));
    EXPECT_TRUE(statusShows(host, QString::fromLatin1(m.position), 2000))
        << m.position << ": " << host.statusText().toStdString();
  }

  // Going on from the last second: the end is said, not "Playing".
  QTest::keyClick(&host, Qt::Key_Space);
  EXPECT_TRUE(host.statusText().startsWith(QStringLiteral("Playing ")));
  ASSERT_TRUE(statusShows(host, QStringLiteral("Ended "), 8000)) << host.statusText().toStdString();
  EXPECT_TRUE(host.statusText().endsWith(QStringLiteral("0:12 / 0:12")));
  // Space at the end plays again from the start.
  QTest::keyClick(&host, Qt::Key_Space);
  EXPECT_TRUE(statusShows(host, QStringLiteral("Playing ")));
  EXPECT_TRUE(statusShows(host, QStringLiteral("0:00 / 0:12")));
  host.stop();
}

TEST_F(ViewHostTest, QAndEscapeCloseThePlayer) {
  for (const Qt::Key key : {Qt::Key_Q, Qt::Key_Escape}) {
    ViewHost host(playing(clip_));
    host.show();
    ASSERT_EQ(host.start(), ViewHost::kExitOk);
    ASSERT_TRUE(host.isVisible());
    QTest::keyClick(&host, key);
    EXPECT_FALSE(host.isVisible()) << key;
    host.stop();
  }
}

TEST_F(ViewHostTest, RecordingShowsARedRecSignWithTheFileAndTime) {
  const std::string file = (dir_->path() / "rec.avi").string();
  const int ports = stationhub::testing::freePorts("127.0.0.1", 2);
  ASSERT_GT(ports, 0);
  for (const bool record : {false, true}) {
    ViewOptions o;
    // Nothing answers there: the recording is open all the same.
    o.server = "127.83.0.1";
    o.avLocalPort = ports;
    o.record = record ? file : std::string();
    ViewHost host(o);
    host.show();
    ASSERT_EQ(host.start(), ViewHost::kExitOk);
    host.refreshStatus();
    if (!record) {
      EXPECT_TRUE(host.recordingText().isEmpty()) << host.recordingText().toStdString();
      host.stop();
      continue;
    }
    EXPECT_TRUE(
        host.recordingText().contains(QStringLiteral("REC ") + QString::fromStdString(file)))
        << host.recordingText().toStdString();
    EXPECT_TRUE(host.recordingText().endsWith(QStringLiteral("0:00")));
    // The time runs while it records.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          host.refreshStatus();
          return host.recordingText().endsWith(QStringLiteral("0:01"));
        },
        3000))
        << host.recordingText().toStdString();
    host.stop();
  }
}

}  // namespace
}  // namespace stationhub::tools

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // The sound plays on ALSA's null device, at real time.
  ::setenv("STATIONHUB_AUDIO_OUT", "null", 1);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
