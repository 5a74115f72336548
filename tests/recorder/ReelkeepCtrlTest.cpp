// The Reelkeep control: its interface, persistence, identities, drawing, and
// recording on the manual window thread with a fake relay on loopback that
// feeds real MPEG-4 frames and IMA ADPCM blocks; the files are read back by
// ffprobe and ffmpeg.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QVariant>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "link/RelayProtocol.h"
#include "link/UdpEndpoint.h"
#include "platform/ManualEventLoop.h"
#include "platform/MessageBox.h"
#include "platform/PeriodicTimer.h"
#include "platform/control/ModuleLoader.h"
#include "platform/control/PropertyPage.h"
#include "recorder/CReelkeepCtrl.h"
#include "recorder/ReelkeepInterface.h"
#include "tests/support/AviReaders.h"
#include "tests/support/DescriptorLimit.h"
#include "tests/support/FakeRelay.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/RecordingMaterial.h"

namespace stationhub::recorder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using control::CallStatus;
using control::Value;
using control::ValueType;
using media::testing::md5Of;
using media::testing::PacketList;
using media::testing::packetsByStream;

constexpr const char* kRelayHost = "127.5.5.1";

TEST(ReelkeepCtrlInterface, DispatchTableMatchesTheInterface) {
  platform::ManualEventLoop loop;
  CReelkeepCtrl ctrl(nullptr, &loop);
  struct Member {
    control::DispId id;
    const char* name;
    control::MemberKind kind;
    ValueType type;
  };
  const Member expected[] = {
      {reelkeep::kDispStationID, "StationID", control::MemberKind::Property, ValueType::Short},
      {reelkeep::kDispChannelID, "ChannelID", control::MemberKind::Property, ValueType::Short},
      {reelkeep::kDispStationhubIP, "StationhubIP", control::MemberKind::Property,
       ValueType::String},
      {reelkeep::kDispFileName, "FileName", control::MemberKind::Property, ValueType::String},
      {reelkeep::kDispStart, "Start", control::MemberKind::Method, ValueType::Empty},
      {reelkeep::kDispStop, "Stop", control::MemberKind::Method, ValueType::Empty},
  };
  ASSERT_EQ(ctrl.dispatchTable().size(), std::size(expected));
  for (const auto& m : expected) {
    const auto* e = ctrl.findMember(m.id);
    ASSERT_NE(e, nullptr) << m.name;
    EXPECT_STREQ(e->name, m.name);
    EXPECT_EQ(e->kind, m.kind);
    EXPECT_EQ(e->type, m.type);
    EXPECT_EQ(e->params.count, 0u);
  }
  EXPECT_TRUE(ctrl.eventTable().empty());
  EXPECT_FALSE(ctrl.isModified());
  EXPECT_EQ(ctrl.setProperty(reelkeep::kFileName, Value::ofString("a.avi")), CallStatus::Ok);
  EXPECT_TRUE(ctrl.isModified());
  Value v;
  EXPECT_EQ(ctrl.getProperty(reelkeep::kDispFileName, v), CallStatus::Ok);
  EXPECT_EQ(v.toString(), "a.avi");
}

TEST(ReelkeepCtrlInterface, PersistsStationChannelAddressThenFileNameWithDefaults) {
  platform::ManualEventLoop loop;
  CReelkeepCtrl ctrl(nullptr, &loop);
  ctrl.initNew();
  EXPECT_EQ(ctrl.GetFileName(), "");
  ctrl.SetStationID(3);
  ctrl.SetChannelID(2);
  ctrl.SetStationhubIP("hub");
  ctrl.SetFileName("r.avi");
  const Bytes record = ctrl.save();
  // StationID, ChannelID (16-bit), then StationhubIP and FileName (a length
  // byte and the text).
  const Bytes tail = {3, 0, 2, 0, 3, 'h', 'u', 'b', 5, 'r', '.', 'a', 'v', 'i'};
  ASSERT_GE(record.size(), tail.size());
  EXPECT_EQ(Bytes(record.end() - static_cast<long>(tail.size()), record.end()), tail);
  EXPECT_EQ(ctrl.loadedVersion(), control::Control::kVersion10);

  CReelkeepCtrl other(nullptr, &loop);
  EXPECT_EQ(other.load(record), control::LoadStatus::Ok);
  EXPECT_EQ(other.GetStationID(), 3);
  EXPECT_EQ(other.GetChannelID(), 2);
  EXPECT_EQ(other.GetStationhubIP(), "hub");
  EXPECT_EQ(other.GetFileName(), "r.avi");
  other.resetState();
  EXPECT_EQ(other.GetStationID(), 0);
  EXPECT_EQ(other.GetChannelID(), 0);
  EXPECT_EQ(other.GetStationhubIP(), "");
  EXPECT_EQ(other.GetFileName(), "");
}

// Through the module loader, by class identifier, as the reelkeep program
// creates it; the recorder access is reached beside the dispatch interface.
TEST(ReelkeepCtrlInterface, ModuleListsTheClassWithItsIdentitiesAndPage) {
  control::ModuleLoader loader;
  ASSERT_TRUE(loader.loadModule(control::ModuleLoader::programFolder() / "libreelkeep.so"))
      << loader.lastError();
  const control::ControlClass* cls = loader.findClass(reelkeep::kProgramId);
  ASSERT_NE(cls, nullptr);
  EXPECT_STREQ(cls->classId, reelkeep::kClassId);
  EXPECT_STREQ(cls->typeName, "Reelkeep Control");
  EXPECT_STREQ(cls->dispatchInterfaceId, "{EA1C0902-AF4C-497F-957D-72A025661C4E}");
  EXPECT_STREQ(cls->eventInterfaceId, "{77F4C5C7-7E96-4EDE-B4EB-7731F36054C2}");
  EXPECT_EQ(cls->miscStatus, 0x20191u);
  ASSERT_EQ(cls->pageCount, 1u);
  EXPECT_STREQ(cls->pages[0].classId, "{66034CF0-ECC6-43B2-BDC0-C94D40BD3525}");
  EXPECT_STREQ(cls->pages[0].programId, "REELKEEP.ReelkeepPropPage.1");
  EXPECT_STREQ(cls->pages[0].name, "Reelkeep Property Page");
  EXPECT_STREQ(cls->pages[0].caption, "General");
  const auto* m = loader.moduleOf(cls);
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->listing->name, "reelkeep");
  EXPECT_STREQ(m->listing->typeLibraryId, "{A15EEC05-0301-4908-A860-6B4D85B546CB}");
  EXPECT_EQ(m->listing->typeLibraryMajor, 1);
  EXPECT_EQ(m->listing->typeLibraryMinor, 0);

  platform::ManualEventLoop loop;
  control::ModuleLoader::CreateOptions options;
  options.eventLoop = &loop;
  auto ctrl = loader.create(reelkeep::kClassId, options);
  ASSERT_NE(ctrl, nullptr) << loader.lastError();
  EXPECT_NE(ctrl->findMember(reelkeep::kFileName), nullptr);
  auto* access = ctrl->extension<reelkeep::RecorderAccess>();
  ASSERT_NE(access, nullptr);
  EXPECT_TRUE(access->socketCreated());
  EXPECT_FALSE(access->recording());
  EXPECT_FALSE(access->switchFile("never.avi"));  // not running

  // The page: one static text, no fields.
  std::unique_ptr<QWidget> page(cls->pages[0].create(*ctrl, nullptr));
  ASSERT_NE(page, nullptr);
  const auto labels = page->findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), 1);
  ASSERT_NE(page->layout(), nullptr);
  EXPECT_EQ(page->layout()->count(), 1);  // in the page's own layout
  EXPECT_TRUE(labels[0]->text().contains(QStringLiteral("FileName")));
  ctrl->destroyWindow();
}

TEST(ReelkeepCtrlDrawing, RunModeHidesTheWindowAndDesignModeDrawsIconAndFrame) {
  platform::ManualEventLoop loop;
  CReelkeepCtrl ctrl(nullptr, &loop);
  ctrl.resize(80, 60);
  ctrl.setAmbientUserMode(true);
  ctrl.show();
  ASSERT_TRUE(ctrl.isVisible());
  ctrl.grab();  // a drawing request
  EXPECT_FALSE(ctrl.isVisible());

  const QColor back(10, 200, 30);
  ctrl.setAmbientUserMode(false);
  ctrl.setAmbientBackColor(back);
  ctrl.show();
  const QImage image = ctrl.grab().toImage();
  EXPECT_TRUE(ctrl.isVisible());
  const int w = image.width(), h = image.height();
  const QColor dark(0x40, 0x40, 0x40);
  EXPECT_EQ(image.pixelColor(w - 1, h / 2), dark);
  EXPECT_EQ(image.pixelColor(w / 2, h - 1), dark);
  EXPECT_EQ(image.pixelColor(0, h / 2), QColor(Qt::white));
  EXPECT_EQ(image.pixelColor(w / 2, 0), QColor(Qt::white));
  EXPECT_EQ(image.pixelColor(w - 2, h - 2), back);
  // The icon at (3, 3): the reel's red hub at its centre (14, 14).
  const QColor hub = image.pixelColor(3 + 14, 3 + 14);
  EXPECT_GT(hub.red(), 150);
  EXPECT_LT(hub.green(), 100);
}

TEST(ReelkeepCtrlSocket, AControlWithoutSocketReportsItAndStartDoesNothing) {
  platform::ManualEventLoop loop;
  platform::ScopedMessageCapture messages;
  std::unique_ptr<CReelkeepCtrl> ctrl;
  {
    const stationhub::testing::DescriptorLimit noSocket;
    ctrl = std::make_unique<CReelkeepCtrl>(nullptr, &loop);
  }
  EXPECT_FALSE(ctrl->socketCreated());
  EXPECT_EQ(messages.messages(), (std::vector<std::string>{"Failed to Create Socket!!"}));
  const fs::path file = fs::temp_directory_path() / ("reelkeep_nosock_" + std::to_string(getpid()));
  ctrl->createWindow();
  ctrl->SetFileName(file.string());
  ctrl->Start();
  EXPECT_FALSE(ctrl->streamClient().running());
  EXPECT_FALSE(fs::exists(file));
  ctrl->destroyWindow();
}

// A control on the manual window thread, its playout timer ticked by hand,
// and a fake relay on a loopback socket.
class ReelkeepCtrlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    frames_ = new std::vector<media::testing::EncodedFrame>(
        media::testing::encodeAtRate(352, 288, 20, 8, 2500, 100));
    blocks_ = new std::vector<Bytes>(media::testing::imaBlocks(6));
  }
  static void TearDownTestSuite() {
    delete frames_;
    delete blocks_;
  }
  void SetUp() override {
    ASSERT_EQ(frames_->size(), 20u);
    dir_ = fs::temp_directory_path() /
           ("reelkeep_ctrl_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    ASSERT_TRUE(relay_.open(kRelayHost));
    auto timer = std::make_unique<platform::ManualRepeatingTimer>();
    timer_ = timer.get();
    ctrl_ = std::make_unique<CReelkeepCtrl>(nullptr, &loop_, std::move(timer));
    ctrl_->createWindow();
    ctrl_->setRelayPort(relay_.port());
    ctrl_->SetStationhubIP(kRelayHost);
    ctrl_->SetStationID(1);
    ctrl_->SetChannelID(2);
    ctrl_->SetFileName((dir_ / "rec.avi").string());
  }
  void TearDown() override {
    ctrl_.reset();
    fs::remove_all(dir_);
  }

  Bytes relayReceive(std::chrono::milliseconds wait = 2000ms) { return relay_.receive(wait); }
  void send(const uint8_t* p, int size) { ASSERT_EQ(relay_.send(p, size), size); }
  // Waits until the receive thread has read everything, then hands it to the window.
  void deliver() {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (ctrl_->streamClient().datagramsRead() < relay_.sent() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(ctrl_->streamClient().datagramsRead(), relay_.sent());
    loop_.pump();
  }
  // What the relay sends at login: the video header with the pacing packet,
  // and the audio header.
  void sendHeaders() {
    uint8_t buf[64];
    const uint8_t video[5] = {0x60, 0x01, 0x20, 0x01, 1};  // 352 x 288
    send(buf, link::buildHeaderPacket(buf, sizeof(buf), link::kMediaVideo, video, 5));
    send(buf, link::buildPacingPacket(buf, sizeof(buf), 40));
    const uint8_t audio[9] = {0x40, 0x1F, 0, 0, 0xD8, 0x7D, 0, 0, 0};  // 8000, 32216
    send(buf, link::buildHeaderPacket(buf, sizeof(buf), link::kMediaAudio, audio, 9));
  }
  void sendFrame(uint32_t number, size_t index) {
    const auto& frame = (*frames_)[index];
    const int count = link::fragmentCount(frame.data.size());
    uint8_t buf[link::kMaxDatagram];
    for (int i = 0; i < count; ++i) {
      link::DataPacketFields f;
      f.mediaFlag = link::kMediaVideo;
      f.frameNumber = number;
      f.fragmentIndex = static_cast<uint8_t>(i);
      f.fragmentCount = static_cast<uint8_t>(count);
      f.keyFlag = frame.key ? 1 : 0;
      send(buf,
           link::buildDataPacket(buf, sizeof(buf), f, frame.data.data() + i * link::kFragmentSize,
                                 link::fragmentPayloadSize(frame.data.size(), i)));
    }
  }
  void sendAudio(uint32_t number, const Bytes& block) {
    uint8_t buf[link::kMaxDatagram];
    link::DataPacketFields f;
    f.mediaFlag = link::kMediaAudio;
    f.frameNumber = number;
    f.fragmentCount = 1;
    f.keyFlag = 1;
    send(buf,
         link::buildDataPacket(buf, sizeof(buf), f, block.data(), static_cast<int>(block.size())));
  }
  // Plays frames [from, to) out, one per playout tick, with frame numbers
  // from `number` on.
  void playFrames(size_t from, size_t to, uint32_t number) {
    for (size_t i = from; i < to; ++i) {
      sendFrame(number++, i);
      deliver();
      ASSERT_TRUE(timer_->fire());
      loop_.pump();
    }
  }
  PacketList md5s(size_t from, size_t to) const {
    PacketList out;
    for (size_t i = from; i < to; ++i)
      out.push_back(md5Of((*frames_)[i].data.data(), (*frames_)[i].data.size()));
    return out;
  }
  fs::path file() const { return dir_ / "rec.avi"; }

  static std::vector<media::testing::EncodedFrame>* frames_;
  static std::vector<Bytes>* blocks_;
  fs::path dir_;
  platform::ManualEventLoop loop_;
  platform::ManualRepeatingTimer* timer_ = nullptr;
  std::unique_ptr<CReelkeepCtrl> ctrl_;
  stationhub::testing::FakeRelay relay_;
};
std::vector<media::testing::EncodedFrame>* ReelkeepCtrlTest::frames_ = nullptr;
std::vector<Bytes>* ReelkeepCtrlTest::blocks_ = nullptr;

// Start (once, however often called) disables playback, names the file,
// opens the sink (which creates the file), starts the thread and logs in;
// the stream goes into the file as it arrives; Stop logs out and completes
// the file. Nothing is decoded or shown, and the counters tell what came.
TEST_F(ReelkeepCtrlTest, RecordsTheStreamBetweenStartAndStop) {
  ctrl_->Stop();  // without Start: nothing
  ctrl_->Start();
  ctrl_->Start();
  EXPECT_EQ(relayReceive(), (Bytes{1, 0, 1, 2, 0, 0, 0, 0}));
  EXPECT_TRUE(relayReceive(100ms).empty());  // one login only
  media::MediaSink& sink = ctrl_->mediaSink();
  EXPECT_TRUE(sink.isOpen());
  EXPECT_FALSE(sink.audioPlaybackEnabled());
  EXPECT_EQ(sink.savedFileName(), file().string());
  EXPECT_TRUE(ctrl_->recording());
  EXPECT_TRUE(fs::exists(file()));

  sendHeaders();
  deliver();
  EXPECT_TRUE(sink.hasVideoStream());
  EXPECT_TRUE(sink.hasAudioStream());
  EXPECT_TRUE(sink.audioStarted());
  EXPECT_EQ(sink.waveOut(), nullptr);  // recorded, never played
  playFrames(0, 8, 0);
  sendAudio(0, (*blocks_)[0]);
  sendAudio(1, (*blocks_)[1]);
  deliver();
  // Two frames lost on the way (numbers 8 and 9 never come).
  playFrames(8, 20, 10);
  EXPECT_EQ(ctrl_->counters().videoFrames, 20u);
  EXPECT_EQ(ctrl_->counters().audioBlocks, 2u);
  EXPECT_EQ(ctrl_->counters().framesLost, 2u);
  EXPECT_EQ(ctrl_->mediaSink().pipeline().frameCapacity(), 352u * 288u * 3u);

  loop_.advance(1000ms);
  EXPECT_EQ(relayReceive(), (Bytes{2, 0, 1, 2, 0, 0, 0, 0}));
  ctrl_->Stop();
  ctrl_->Stop();
  EXPECT_EQ(relayReceive(), (Bytes{3, 0, 1, 2, 0, 0, 0, 0}));
  EXPECT_TRUE(relayReceive(100ms).empty());
  EXPECT_FALSE(sink.isOpen());
  EXPECT_FALSE(sink.recording());
  EXPECT_EQ(sink.savedFileName(), "");

  const auto packets = packetsByStream(file());
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets.at(0), md5s(0, 20));
  EXPECT_EQ(packets.at(1).size(), 2u);
  const auto decoded = media::testing::decodeAll(file());
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.output, "");
}

// An existing file of that name is replaced; Start, Stop, Start with the same
// FileName keeps only the second recording; a FileName changed while running
// is taken at the next Start, the current file stays in use.
TEST_F(ReelkeepCtrlTest, EachStartReplacesTheFileAndTakesTheNameOfThatMoment) {
  std::ofstream(file()) << "an older file";
  ctrl_->Start();
  ASSERT_EQ(relayReceive().size(), 8u);
  sendHeaders();
  deliver();
  playFrames(0, 8, 0);
  ctrl_->SetFileName((dir_ / "next.avi").string());
  playFrames(8, 10, 8);
  ctrl_->Stop();
  ASSERT_EQ(relayReceive().size(), 8u);
  EXPECT_EQ(packetsByStream(file()).at(0), md5s(0, 10));
  EXPECT_FALSE(fs::exists(dir_ / "next.avi"));

  ctrl_->SetFileName(file().string());
  ctrl_->Start();
  ASSERT_EQ(relayReceive().size(), 8u);
  sendHeaders();
  deliver();
  playFrames(16, 20, 0);
  ctrl_->Stop();
  EXPECT_EQ(packetsByStream(file()).at(0), md5s(16, 20));
}

// No FileName: the stream is received and thrown away, no file, no message.
// A file that cannot be created: the sink stays closed and takes nothing, and
// login, keep-alive and logout go on.
TEST_F(ReelkeepCtrlTest, WithoutAFileTheStreamIsReceivedAndDiscarded) {
  ctrl_->SetFileName("");
  ctrl_->Start();
  ASSERT_EQ(relayReceive().at(0), 1);
  EXPECT_TRUE(ctrl_->mediaSink().isOpen());
  EXPECT_FALSE(ctrl_->recording());
  sendHeaders();
  deliver();
  playFrames(0, 3, 0);
  EXPECT_EQ(ctrl_->counters().videoFrames, 3u);
  ctrl_->Stop();
  ASSERT_EQ(relayReceive().at(0), 3);
  EXPECT_TRUE(fs::is_empty(dir_));

  ctrl_->SetFileName((dir_ / "missing" / "rec.avi").string());
  ctrl_->Start();
  ASSERT_EQ(relayReceive().at(0), 1);
  EXPECT_FALSE(ctrl_->mediaSink().isOpen());
  EXPECT_FALSE(ctrl_->recording());
  sendHeaders();
  deliver();
  EXPECT_FALSE(ctrl_->mediaSink().videoFormatKnown());
  loop_.advance(1000ms);
  EXPECT_EQ(relayReceive().at(0), 2);
  ctrl_->Stop();
  EXPECT_EQ(relayReceive().at(0), 3);
}

// Without an MPEG-4 decoder the display is not built: the file gets a video
// stream without frames and the whole audio stream.
TEST_F(ReelkeepCtrlTest, WithoutADecoderTheFileHasAnEmptyVideoStreamAndTheAudio) {
  ctrl_->mediaSink().setDecoderLookup([](AVCodecID) -> const AVCodec* { return nullptr; });
  ctrl_->Start();
  ASSERT_EQ(relayReceive().size(), 8u);
  sendHeaders();
  deliver();
  EXPECT_TRUE(ctrl_->mediaSink().hasVideoStream());
  EXPECT_FALSE(ctrl_->mediaSink().videoStarted());
  playFrames(0, 4, 0);
  for (uint32_t i = 0; i < 5; ++i) sendAudio(i, (*blocks_)[i]);
  deliver();
  ctrl_->Stop();
  const auto p = media::testing::probe(file());
  EXPECT_EQ(media::testing::streamField(p, 0, "codec_type"), "video");
  EXPECT_EQ(media::testing::streamField(p, 1, "codec_type"), "audio");
  const auto packets = packetsByStream(file());
  EXPECT_EQ(packets.count(0), 0u);  // no video frame
  EXPECT_EQ(packets.at(1).size(), 5u);
}

// Destroying the window while running stops the recorder first: the logout
// leaves and the file is complete before the control goes.
TEST_F(ReelkeepCtrlTest, DestroyingTheWindowWhileRunningLogsOutAndCompletesTheFile) {
  ctrl_->Start();
  ASSERT_EQ(relayReceive().size(), 8u);
  sendHeaders();
  deliver();
  playFrames(0, 5, 0);
  ctrl_->destroyWindow();
  EXPECT_EQ(relayReceive().at(0), 3);
  EXPECT_EQ(packetsByStream(file()).at(0), md5s(0, 5));
}

// The recorder access: a host moves the recording to the next file between
// two frames (here at a key frame, from its observer), and no frame is lost
// or written twice.
TEST_F(ReelkeepCtrlTest, SwitchingFilesBetweenFramesLosesAndDoublesNothing) {
  struct AtKeyFrames : reelkeep::RecordingObserver {
    reelkeep::RecorderAccess* access = nullptr;
    fs::path dir;
    int keys = 0;
    void beforeFrame(bool video, bool key) override {
      if (!video || !key || keys++ == 0) return;
      EXPECT_TRUE(access->switchFile((dir / ("part" + std::to_string(keys) + ".avi")).c_str()));
    }
  } observer;
  observer.access = ctrl_.get();
  observer.dir = dir_;
  ctrl_->setObserver(&observer);
  ctrl_->Start();
  ASSERT_EQ(relayReceive().size(), 8u);
  sendHeaders();
  deliver();
  playFrames(0, 20, 0);
  ctrl_->Stop();
  ctrl_->setObserver(nullptr);
  // Key frames every 8: 0-7 in the first file, 8-15 and 16-19 in the parts.
  EXPECT_EQ(packetsByStream(file()).at(0), md5s(0, 8));
  EXPECT_EQ(packetsByStream(dir_ / "part2.avi").at(0), md5s(8, 16));
  EXPECT_EQ(packetsByStream(dir_ / "part3.avi").at(0), md5s(16, 20));
}

// A full disk (a file-size limit: writes fail with EFBIG): the first failed
// write to each file is told at once, with the file and the error; what the
// file refused, and what came while no file could be created, is counted as
// not written; a file that could not be created is not left behind.
TEST_F(ReelkeepCtrlTest, AFullDiskIsToldAtOnceAndWhatIsNotWrittenIsCounted) {
  struct Told : reelkeep::WriteFailureObserver {
    std::vector<std::pair<std::string, int>> failures;
    void writeFailed(const char* file, int error) override { failures.emplace_back(file, error); }
  } told;
  reelkeep::RecordingWrites* writes = ctrl_->extension<reelkeep::RecordingWrites>();
  ASSERT_NE(writes, nullptr);
  writes->setWriteFailureObserver(&told);
  ctrl_->Start();
  ASSERT_EQ(relayReceive().size(), 8u);
  sendHeaders();
  deliver();
  playFrames(0, 8, 0);
  EXPECT_EQ(writes->writeCounters().videoFramesWritten, 8u);
  {
    stationhub::testing::FileSizeLimit full(fs::file_size(file()));
    ASSERT_TRUE(full.ok());
    // Key frame 8 puts what is buffered out: that write fails, and is told now.
    playFrames(8, 9, 8);
    ASSERT_EQ(told.failures, (std::vector<std::pair<std::string, int>>{{file().string(), EFBIG}}));
    playFrames(9, 16, 9);
    sendAudio(0, (*blocks_)[0]);
    deliver();
    EXPECT_EQ(told.failures.size(), 1u);  // once a file
    EXPECT_EQ(writes->writeError(), EFBIG);
  }
  playFrames(16, 20, 16);
  reelkeep::WriteCounters c = writes->writeCounters();
  EXPECT_EQ(c.videoFramesWritten, 13u);  // 0-8 and 16-19
  EXPECT_EQ(c.videoFramesNotWritten, 7u);
  EXPECT_EQ(c.audioBlocksNotWritten, 1u);

  // The next file cannot be created (not even its header fits): it is not
  // left behind, and the frames meanwhile are not written. Its failure is
  // the host's to tell, as it asked for the file.
  const fs::path next = dir_ / "next.avi";
  EXPECT_FALSE(ctrl_->switchFile(""));  // the file so far complete
  {
    stationhub::testing::FileSizeLimit full(4096);
    ASSERT_TRUE(full.ok());
    EXPECT_FALSE(ctrl_->switchFile(next.c_str()));
  }
  EXPECT_FALSE(fs::exists(next));
  EXPECT_EQ(writes->writeError(), EFBIG);
  playFrames(0, 3, 20);
  sendAudio(1, (*blocks_)[1]);
  deliver();
  c = writes->writeCounters();
  EXPECT_EQ(c.videoFramesWritten, 13u);
  EXPECT_EQ(c.videoFramesNotWritten, 10u);
  EXPECT_EQ(c.audioBlocksNotWritten, 2u);
  EXPECT_EQ(told.failures.size(), 1u);
  ctrl_->Stop();
  writes->setWriteFailureObserver(nullptr);
  // Every frame counted as written is in the file, each one not written a
  // dropped (empty) frame.
  size_t pictures = 0, dropped = 0;
  for (const auto& chunk : media::testing::chunksOf(media::testing::parseAvi(file()), 0))
    ++(chunk.size > 0 ? pictures : dropped);
  EXPECT_EQ(pictures, 13u);
  EXPECT_EQ(dropped, 7u);
}

}  // namespace
}  // namespace stationhub::recorder

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
