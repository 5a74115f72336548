// Persisted control records, as a host loads them into the controls: the
// record header, the property exchange and each class's property writes with
// their range checks and edit rules (Glimmet, VSLinkCtrl, ViewerCtrl,
// MP3EncoderCtrl, Reelkeep, Voxcast).
//
// Input: a byte that picks the control (% 6, in the order above), then the
// record.
// Whatever the record holds, loading it must not fail the control; what the
// control then saves must load again (Ok) and save the same bytes.
#include <QApplication>
#include <cstdlib>
#include <memory>
#include <vector>

#include "devicemodule/CMP3EncoderCtrlCtrl.h"
#include "devicemodule/CVSLinkCtrlCtrl.h"
#include "devicemodule/CViewerCtrlCtrl.h"
#include "fuzz/FuzzInput.h"
#include "platform/ManualEventLoop.h"
#include "platform/MessageBox.h"
#include "recorder/CReelkeepCtrl.h"
#include "uplink/CVoxcastCtrl.h"
#include "viewer/CGlimmetCtrl.h"

namespace {

using namespace stationhub;
using fuzz::fail;

constexpr const char* kName = "control_records";

struct Controls {
  platform::ManualEventLoop loop;
  std::vector<std::unique_ptr<control::Control>> all;
};

Controls* controls = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // The controls are widgets: a QApplication on the offscreen platform, made
  // once and kept for the whole run.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QApplication* app = new QApplication(*argc, *argv);
  (void)app;
  // A property write may show a message; the fuzzer has nobody to show it to.
  platform::setMessagePresenter([](std::string_view) {});
  controls = new Controls;
  platform::EventLoop* loop = &controls->loop;
  // In the order of the selector byte; new controls go at the end, so that
  // the kept corpus still picks the control each input was made for.
  controls->all.push_back(std::make_unique<viewer::CGlimmetCtrl>(nullptr, loop));
  controls->all.push_back(std::make_unique<devicemodule::CVSLinkCtrlCtrl>(nullptr, loop));
  controls->all.push_back(std::make_unique<devicemodule::CViewerCtrlCtrl>(nullptr, loop));
  controls->all.push_back(std::make_unique<devicemodule::CMP3EncoderCtrlCtrl>(nullptr, loop));
  controls->all.push_back(std::make_unique<recorder::CReelkeepCtrl>(nullptr, loop));
  controls->all.push_back(std::make_unique<voxcast::CVoxcastCtrl>(nullptr, loop));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  control::Control& ctrl = *controls->all[in.u8() % controls->all.size()];
  const auto record = in.rest();
  ctrl.initNew();
  ctrl.load(record);
  const std::vector<uint8_t> saved = ctrl.save();
  ctrl.initNew();
  if (ctrl.load(saved) != control::LoadStatus::Ok) fail(kName, "a saved record does not load");
  if (ctrl.save() != saved) fail(kName, "a saved record loads as something else");
  return 0;
}
