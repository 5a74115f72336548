// controlhost: loads control modules, creates one control by class or program
// identifier and runs the steps given on the command line (see ControlHost.h).

#include <QApplication>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CommandLine.h"
#include "platform/qt/QtEventLoop.h"
#include "tools/controlhost/ControlHost.h"

namespace {

void usage() {
  std::cout << "Usage: controlhost [--module-dir DIR] [--module FILE] --list\n"
               "       controlhost [--module-dir DIR] [--module FILE] IDENTIFIER [STEP...]\n"
               "Loads control modules (lib*.so in the program's folder, then DIR), lists their\n"
               "control classes, or creates one control by class or program identifier and runs\n"
               "the steps in order, printing each result.\n"
               "\n"
               "  --list            list the modules found and their control classes\n"
               "  --module-dir DIR  also look for control modules in DIR\n"
               "  --module FILE     load this module file too (repeatable)\n"
               "  --help            show this text\n"
               "\n"
               "Steps: get:NAME set:NAME=VALUE call:NAME(ARG,...) wait:SECONDS save load:HEX\n"
               "       design run show members\n"
               "\n"
               "Exit codes: 0 every step succeeded; 1 a module, the control or a step failed;\n"
               "2 usage error (the bad option is named).\n";
}

// A command-line error: one line on standard error and a non-zero exit.
int commandLineError(const std::string& message) {
  std::cerr << "controlhost: " << message << " (see controlhost --help)" << std::endl;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The options are read before anything else starts, so that a mistake in
  // them gives its one line and nothing more.
  bool list = false;
  std::string moduleDir;
  std::vector<std::string> moduleFiles;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--list") {
      list = true;
    } else if (arg == "--module-dir" || arg == "--module") {
      if (i + 1 >= argc) return commandLineError(std::string(arg) + " needs a value");
      if (arg == "--module")
        moduleFiles.emplace_back(argv[++i]);
      else
        moduleDir = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    } else if (arg.starts_with("--")) {
      return commandLineError("unknown option: " + std::string(arg));
    } else {
      break;
    }
  }
  if (!list && i >= argc) return commandLineError("no control identifier given");

  // Without a display the host runs on Qt's offscreen platform.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
      qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  // Qt sees only the program name: every argument is the host's, and Qt's
  // own options would otherwise be taken out of the list read above.
  int qtArgc = 1;
  stationhub::platform::SetRuntimeFolderWhenUnset();
  QApplication app(qtArgc, argv);
  QApplication::setApplicationName("controlhost");
  stationhub::platform::installQtMessagePresenter();

  stationhub::tools::ControlHost host(std::cout, std::cerr);
  if (!moduleDir.empty()) host.loader().setModuleFolder(moduleDir);
  for (const std::string& file : moduleFiles) {
    if (!host.loader().loadModule(file)) {
      std::cerr << "controlhost: " << host.loader().lastError() << std::endl;
      return 1;
    }
  }
  if (list) return host.listModules() ? 0 : 1;
  if (!host.create(argv[i++])) return 1;
  for (; i < argc; ++i)
    if (!host.runStep(argv[i])) return 1;
  return 0;
}
