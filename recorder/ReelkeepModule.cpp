// The Reelkeep module's entry point: the listing of its one control class and
// its property page. This is the module's registration: hosts find the class
// here by class or program identifier through the module loader.

#include "platform/control/ControlModule.h"
#include "recorder/CReelkeepCtrl.h"
#include "recorder/ReelkeepInterface.h"

namespace stationhub::recorder {
namespace {

using control::Control;
using control::ControlClass;
using control::ModuleListing;
using control::PropertyPageClass;

Control* createReelkeep(QWidget* parent, platform::EventLoop* loop) {
  return new CReelkeepCtrl(parent, loop);
}

QWidget* createReelkeepPropPage(Control& control, QWidget* parent) {
  return new CReelkeepPropPage(control, parent);
}

const PropertyPageClass kReelkeepPages[] = {
    {reelkeep::kPropPageClassId, reelkeep::kPropPageProgramId, reelkeep::kPropPageName,
     reelkeep::kPropPageCaption, &createReelkeepPropPage},
};

const ControlClass kClasses[] = {
    {reelkeep::kClassId, reelkeep::kProgramId, reelkeep::kTypeName, reelkeep::kDispatchInterfaceId,
     reelkeep::kEventInterfaceId, reelkeep::kMiscStatus, kReelkeepPages, 1, &createReelkeep},
};

// REELKEEPLib, version 1.0.
const ModuleListing kListing = {
    control::kModuleAbiVersion,
    sizeof(ModuleListing),
    reelkeep::kModuleName,
    reelkeep::kTypeLibraryId,
    reelkeep::kTypeLibraryMajor,
    reelkeep::kTypeLibraryMinor,
    kClasses,
    sizeof(kClasses) / sizeof(kClasses[0]),
};

}  // namespace
}  // namespace stationhub::recorder

STATIONHUB_CONTROL_MODULE(stationhub::recorder::kListing)
