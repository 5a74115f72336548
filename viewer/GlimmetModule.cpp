// The Glimmet module's entry point: the listing of its one control class and
// its property page. This is the module's registration: hosts find the class
// here by class or program identifier through the module loader.

#include "platform/control/ControlModule.h"
#include "viewer/CGlimmetCtrl.h"

namespace stationhub::viewer {
namespace {

using control::Control;
using control::ControlClass;
using control::ModuleListing;
using control::PropertyPageClass;

Control* createGlimmet(QWidget* parent, platform::EventLoop* loop) {
  return new CGlimmetCtrl(parent, loop);
}

QWidget* createGlimmetPropPage(Control& control, QWidget* parent) {
  return new CGlimmetPropPage(control, parent);
}

const PropertyPageClass kGlimmetPages[] = {
    {CGlimmetPropPage::kClassId, CGlimmetPropPage::kProgramId, CGlimmetPropPage::kName,
     CGlimmetPropPage::kCaption, &createGlimmetPropPage},
};

const ControlClass kClasses[] = {
    {CGlimmetCtrl::kClassId, CGlimmetCtrl::kProgramId, CGlimmetCtrl::kTypeName,
     CGlimmetCtrl::kDispatchInterfaceId, CGlimmetCtrl::kEventInterfaceId, CGlimmetCtrl::kMiscStatus,
     kGlimmetPages, 1, &createGlimmet},
};

// GLIMMETLib, version 1.0.
const ModuleListing kListing = {
    control::kModuleAbiVersion,
    sizeof(ModuleListing),
    "glimmet",
    CGlimmetCtrl::kTypeLibraryId,
    1,
    0,
    kClasses,
    sizeof(kClasses) / sizeof(kClasses[0]),
};

}  // namespace
}  // namespace stationhub::viewer

STATIONHUB_CONTROL_MODULE(stationhub::viewer::kListing)
