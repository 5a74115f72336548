// The Voxcast module's entry point: the listing of its one control class and
// its property page. This is the module's registration: hosts find the class
// here by class or program identifier through the module loader, and nothing
// is written anywhere else, so there is no self-registration step and no
// registration failure codes. The toolbox bitmap and the threading model have
// no counterpart here (the control lives on its host's window thread).

#include "platform/control/ControlModule.h"
#include "uplink/CVoxcastCtrl.h"
#include "uplink/VoxcastInterface.h"

namespace stationhub::voxcast {
namespace {

using control::Control;
using control::ControlClass;
using control::ModuleListing;
using control::PropertyPageClass;

Control* createVoxcast(QWidget* parent, platform::EventLoop* loop) {
  return new CVoxcastCtrl(parent, loop);
}

QWidget* createVoxcastPropPage(Control& control, QWidget* parent) {
  return new CVoxcastPropPage(control, parent);
}

const PropertyPageClass kVoxcastPages[] = {
    {kPropPageClassId, kPropPageProgramId, kPropPageName, kPropPageCaption, &createVoxcastPropPage},
};

const ControlClass kClasses[] = {
    {kClassId, kProgramId, kTypeName, kDispatchInterfaceId, kEventInterfaceId, kMiscStatus,
     kVoxcastPages, 1, &createVoxcast},
};

const ModuleListing kListing = {
    control::kModuleAbiVersion,
    sizeof(ModuleListing),
    kModuleName,
    kTypeLibraryId,
    kTypeLibraryMajor,
    kTypeLibraryMinor,
    kClasses,
    sizeof(kClasses) / sizeof(kClasses[0]),
};

}  // namespace
}  // namespace stationhub::voxcast

STATIONHUB_CONTROL_MODULE(stationhub::voxcast::kListing)
