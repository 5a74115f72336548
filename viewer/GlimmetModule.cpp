// The Glimmet module's entry point: the listing of its one control class and
// its property page. This is the module's registration: hosts find the class
// here by class or program identifier through the module loader.

#include "platform/control/ControlModule.h"
#include "viewer/CGlimmetCtrl.h"
#include "viewer/GlimmetInterface.h"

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
    {glimmet::kPropPageClassId, glimmet::kPropPageProgramId, glimmet::kPropPageName,
     glimmet::kPropPageCaption, &createGlimmetPropPage},
};

const ControlClass kClasses[] = {
    {glimmet::kClassId, glimmet::kProgramId, glimmet::kTypeName, glimmet::kDispatchInterfaceId,
     glimmet::kEventInterfaceId, glimmet::kMiscStatus, kGlimmetPages, 1, &createGlimmet},
};

// GLIMMETLib, version 1.0.
const ModuleListing kListing = {
    control::kModuleAbiVersion,
    sizeof(ModuleListing),
    glimmet::kModuleName,
    glimmet::kTypeLibraryId,
    glimmet::kTypeLibraryMajor,
    glimmet::kTypeLibraryMinor,
    kClasses,
    sizeof(kClasses) / sizeof(kClasses[0]),
};

}  // namespace
}  // namespace stationhub::viewer

STATIONHUB_CONTROL_MODULE(stationhub::viewer::kListing)
