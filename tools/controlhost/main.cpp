// controlhost: loads control modules, creates one control by class or program
// identifier and runs the steps given on the command line (see ControlHost.h).

#include <QApplication>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "platform/CommandLine.h"
#include "platform/qt/QtEventLoop.h"
#include "tools/controlhost/ControlHost.h"

int main(int argc, char** argv) {
  // The options are read before anything else starts, so that a mistake in
  // them gives its one line and nothing more.
  bool list = false;
  std::string moduleDir;
  std::vector<std::string> moduleFiles;
  std::string identifier;
  std::vector<std::string> steps;
  stationhub::platform::CommandLine line(
      "controlhost",
      {"controlhost [--module-dir DIR] [--module FILE] --list",
       "controlhost [--module-dir DIR] [--module FILE] IDENTIFIER [STEP...]"},
      "Loads control modules (lib*.so in the program's folder, then DIR), lists their\n"
      "control classes, or creates one control by class or program identifier and runs\n"
      "the steps in order, printing each result.");
  line.flag("--list", "list the modules found and their control classes", list);
  line.text("--module-dir", "DIR", "also look for control modules in DIR", moduleDir);
  line.texts("--module", "FILE", "load this module file too (repeatable)", moduleFiles);
  line.positional("IDENTIFIER", identifier, false);
  line.rest(steps);
  line.notes(
      "Steps: get:NAME set:NAME=VALUE call:NAME(ARG,...) wait:SECONDS save load:HEX\n"
      "       design run show members");
  line.exitCode(0, "every step succeeded");
  line.exitCode(1, "a module, the control or a step failed");
  if (const auto exit = line.parse(argc, argv)) return *exit;
  if (!list && identifier.empty()) return line.usageError("no control identifier given");

  // Without a display the host runs on Qt's offscreen platform.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
      qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  // Qt sees only the program name: every argument is the host's, and Qt's
  // own options would otherwise be taken out of the list read above.
  int qtArgc = 1;
  stationhub::platform::setRuntimeFolderWhenUnset();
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
  if (!host.create(identifier)) return 1;
  for (const std::string& step : steps)
    if (!host.runStep(step)) return 1;
  return 0;
}
