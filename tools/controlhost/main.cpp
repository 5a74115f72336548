// controlhost: loads control modules, creates one control by class or program
// identifier and runs the steps given on the command line (see ControlHost.h).

#include <QApplication>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "platform/qt/QtEventLoop.h"
#include "tools/controlhost/ControlHost.h"

namespace {

void usage() {
  std::cerr << "usage: controlhost [--module-dir DIR] [--module FILE] --list\n"
               "       controlhost [--module-dir DIR] [--module FILE] IDENTIFIER [STEP...]\n"
               "steps: get:NAME set:NAME=VALUE call:NAME(ARG,...) wait:SECONDS save load:HEX\n"
               "       design run show members\n";
}

}  // namespace

int main(int argc, char** argv) {
  // Without a display the host runs on Qt's offscreen platform.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
      qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setApplicationName("controlhost");
  stationhub::platform::installQtMessagePresenter();

  stationhub::tools::ControlHost host(std::cout, std::cerr);
  bool list = false;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--list") {
      list = true;
    } else if (arg == "--module-dir" && i + 1 < argc) {
      host.loader().setModuleFolder(argv[++i]);
    } else if (arg == "--module" && i + 1 < argc) {
      if (!host.loader().loadModule(argv[++i])) {
        std::cerr << "controlhost: " << host.loader().lastError() << std::endl;
        return 1;
      }
    } else if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    } else if (arg.starts_with("--")) {
      std::cerr << "controlhost: unknown option " << arg << std::endl;
      usage();
      return 2;
    } else {
      break;
    }
  }
  if (list) return host.listModules() ? 0 : 1;
  if (i >= argc) {
    usage();
    return 2;
  }
  if (!host.create(argv[i++])) return 1;
  for (; i < argc; ++i)
    if (!host.runStep(argv[i])) return 1;
  return 0;
}
