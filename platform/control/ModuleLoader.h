#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/EventLoop.h"
#include "platform/control/ControlModule.h"

class QWidget;

namespace stationhub::control {

class Control;

// A module that passed the entry-point check.
struct LoadedModule {
  std::filesystem::path file;
  const ModuleListing* listing;
};

// Finds control modules and creates controls by class or program identifier.
//
// Search path: the folder of the running program first, then the configured
// folder (setModuleFolder), if any. A module there is a file named lib*.so that
// exports stationhub_control_module; other libraries are closed again. The
// first module to list an identifier wins. Modules stay loaded for the life of
// the process, since their controls and code may outlive the loader.
// Use on the window thread.
class ModuleLoader {
 public:
  ModuleLoader();
  ~ModuleLoader();

  ModuleLoader(const ModuleLoader&) = delete;
  ModuleLoader& operator=(const ModuleLoader&) = delete;

  // A folder searched after the program's own; empty clears it.
  void setModuleFolder(std::filesystem::path folder);
  // Leave out the program's own folder (for hosts that want only theirs).
  void setSearchProgramFolder(bool search);
  std::vector<std::filesystem::path> searchPath() const;

  // Loads one module file. False, with the reason in lastError(), when it
  // cannot be opened, exports no entry point, or lists another layout version.
  bool loadModule(const std::filesystem::path& file);
  // Loads every module on the search path that is not loaded yet; returns how
  // many modules are loaded in all.
  size_t scan();
  const std::vector<LoadedModule>& modules() const { return modules_; }

  // The class with this class identifier ("{...}", braces and case optional) or
  // program identifier, scanning the search path if it is not known yet.
  const ControlClass* findClass(std::string_view identifier);
  // The module that lists `cls`.
  const LoadedModule* moduleOf(const ControlClass* cls) const;

  struct CreateOptions {
    QWidget* parent = nullptr;
    // The window thread for the control's window; null: the Qt event loop.
    platform::EventLoop* eventLoop = nullptr;
  };
  // Creates a control: the class's factory, its defaults (not modified), then
  // its window on the event loop. Null, with the reason in lastError(), when no
  // module lists the identifier.
  std::unique_ptr<Control> create(std::string_view identifier, const CreateOptions& options);
  std::unique_ptr<Control> create(std::string_view identifier) { return create(identifier, {}); }

  const std::string& lastError() const { return lastError_; }

  // The folder of the running program.
  static std::filesystem::path programFolder();
  // Identifiers compare without braces and case.
  static bool sameIdentifier(std::string_view a, std::string_view b);

 private:
  const ControlClass* lookup(std::string_view identifier) const;

  std::filesystem::path folder_;
  bool searchProgramFolder_ = true;
  std::vector<LoadedModule> modules_;
  std::vector<std::filesystem::path> tried_;  // canonical paths already opened
  std::string lastError_;
};

}  // namespace stationhub::control
