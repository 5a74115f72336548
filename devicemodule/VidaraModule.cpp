// The Vidara module's entry point: the listing of its control classes. This is
// the module's registration: hosts find the classes here by class or program
// identifier through the module loader, and nothing is written anywhere else.
// So there is no self-registration step and no registration failure codes: a
// module that loads and lists the loader's layout version is registered. The
// platform's toolbox bitmap and threading model have no counterpart here (every
// control lives on its host's window thread).
//
// The Vidara module needs no start-up of its own: sockets need no library
// initialisation here, and the AVI and component-object libraries it used to
// start do not exist on this platform (ViewerCtrl's recording writes AVI files
// with a writer of our own, and its playback window reads files with
// libavformat, neither of which needs a process-wide start or end). So there
// is no load step that could fail and no unload step.

#include "devicemodule/CMP3EncoderCtrlCtrl.h"
#include "devicemodule/CVSLinkCtrlCtrl.h"
#include "devicemodule/CViewerCtrlCtrl.h"
#include "devicemodule/MP3EncoderCtrlInterface.h"
#include "devicemodule/VSLinkCtrlInterface.h"
#include "devicemodule/ViewerCtrlInterface.h"
#include "platform/control/ControlModule.h"

namespace stationhub::devicemodule {
namespace {

using control::Control;
using control::ControlClass;
using control::ModuleListing;
using control::PropertyPageClass;

Control* createVSLinkCtrl(QWidget* parent, platform::EventLoop* loop) {
  return new CVSLinkCtrlCtrl(parent, loop);
}

QWidget* createVSLinkCtrlPropPage(Control& control, QWidget* parent) {
  return new CVSLinkCtrlPropPage(control, parent);
}

const PropertyPageClass kVSLinkCtrlPages[] = {
    {CVSLinkCtrlPropPage::kClassId, CVSLinkCtrlPropPage::kProgramId, CVSLinkCtrlPropPage::kName,
     CVSLinkCtrlPropPage::kCaption, &createVSLinkCtrlPropPage},
};

Control* createViewerCtrl(QWidget* parent, platform::EventLoop* loop) {
  return new CViewerCtrlCtrl(parent, loop);
}

QWidget* createViewerCtrlPropPage(Control& control, QWidget* parent) {
  return new CViewerCtrlPropPage(control, parent);
}

namespace viewer = viewerctrl;
const PropertyPageClass kViewerCtrlPages[] = {
    {viewer::kPropPageClassId, viewer::kPropPageProgramId, viewer::kPropPageName,
     viewer::kPropPageCaption, &createViewerCtrlPropPage},
};

Control* createMP3EncoderCtrl(QWidget* parent, platform::EventLoop* loop) {
  return new CMP3EncoderCtrlCtrl(parent, loop);
}

QWidget* createMP3EncoderCtrlPropPage(Control& control, QWidget* parent) {
  return new CMP3EncoderCtrlPropPage(control, parent);
}

namespace mp3ctrl = mp3encoderctrl;
const PropertyPageClass kMP3EncoderCtrlPages[] = {
    {mp3ctrl::kPropPageClassId, mp3ctrl::kPropPageProgramId, mp3ctrl::kPropPageName,
     mp3ctrl::kPropPageCaption, &createMP3EncoderCtrlPropPage},
};

const ControlClass kClasses[] = {
    {vslinkctrl::kClassId, vslinkctrl::kProgramId, vslinkctrl::kTypeName,
     vslinkctrl::kDispatchInterfaceId, vslinkctrl::kEventInterfaceId, CVSLinkCtrlCtrl::kMiscStatus,
     kVSLinkCtrlPages, 1, &createVSLinkCtrl},
    {viewer::kClassId, viewer::kProgramId, viewer::kTypeName, viewer::kDispatchInterfaceId,
     viewer::kEventInterfaceId, viewer::kMiscStatus, kViewerCtrlPages, 1, &createViewerCtrl},
    {mp3ctrl::kClassId, mp3ctrl::kProgramId, mp3ctrl::kTypeName, mp3ctrl::kDispatchInterfaceId,
     mp3ctrl::kEventInterfaceId, mp3ctrl::kMiscStatus, kMP3EncoderCtrlPages, 1,
     &createMP3EncoderCtrl},
};

// The type library is the module's, version 1.0, shared by its controls.
const ModuleListing kListing = {
    control::kModuleAbiVersion,
    sizeof(ModuleListing),
    "vidara",
    "{9135DD0B-BF81-4CD2-BCEA-F81F44A6305D}",
    1,
    0,
    kClasses,
    sizeof(kClasses) / sizeof(kClasses[0]),
};

}  // namespace
}  // namespace stationhub::devicemodule

STATIONHUB_CONTROL_MODULE(stationhub::devicemodule::kListing)
