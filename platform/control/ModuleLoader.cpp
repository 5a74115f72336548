/*
 * Discovers shared-library control modules, keeps those whose listing matches this host's layout
 * version, and builds controls from the classes they list. A call to create goes to findClass and
 * then lookup; if the identifier is unknown, it runs one scan of the search path, which calls
 * loadModule on each lib*.so not tried yet. loadModule records every canonical path it attempts in
 * tried_, so a scan never reopens a file that failed. It appends accepted modules to modules_,
 * whose order decides which module wins when two list the same identifier.
 */
#include "platform/control/ModuleLoader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "platform/control/Control.h"

namespace stationhub::control {
namespace {

using EntryPoint = const ModuleListing* (*)();

// Strips one pair of braces only when both are present: "{A1}" gives "A1", while "{A1" stays as it
// is.
std::string_view stripBraces(std::string_view s) {
  if (s.size() >= 2 && s.front() == '{' && s.back() == '}') return s.substr(1, s.size() - 2);
  return s;
}

// The length test rejects the bare "lib.so" (6 characters), while "libx.so" (7) passes.
bool isModuleFileName(const std::filesystem::path& p) {
  const std::string name = p.filename().string();
  return name.size() > 6 && name.starts_with("lib") && name.ends_with(".so");
}

}  // namespace

ModuleLoader::ModuleLoader() = default;
ModuleLoader::~ModuleLoader() = default;

bool ModuleLoader::sameIdentifier(std::string_view a, std::string_view b) {
  a = stripBraces(a);
  b = stripBraces(b);
  // Lengths are compared first because three-iterator std::equal reads as many characters of b as
  // a has; each byte is lowered through unsigned char, so "{a76befa2}" matches "A76BEFA2".
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::filesystem::path ModuleLoader::programFolder() {
  std::error_code ec;
  // /proc/self/exe is the Linux link to the running executable; when it cannot be read the result
  // is empty and searchPath leaves it out.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

void ModuleLoader::setModuleFolder(std::filesystem::path folder) {
  folder_ = std::move(folder);
}

void ModuleLoader::setSearchProgramFolder(bool search) {
  searchProgramFolder_ = search;
}

std::vector<std::filesystem::path> ModuleLoader::searchPath() const {
  std::vector<std::filesystem::path> path;
  if (searchProgramFolder_) {
    auto own = programFolder();
    if (!own.empty()) path.push_back(std::move(own));
  }
  if (!folder_.empty()) path.push_back(folder_);
  return path;
}

bool ModuleLoader::loadModule(const std::filesystem::path& file) {
  std::error_code ec;
  // The canonical form makes different spellings of one file (relative, through symlinks) compare
  // equal in modules_ and tried_; it fails when the file does not exist.
  std::filesystem::path canonical = std::filesystem::canonical(file, ec);
  if (ec) {
    lastError_ = "cannot open module " + file.string() + ": no such file";
    return false;
  }
  // A module already accepted counts as success without being opened again.
  for (const LoadedModule& m : modules_)
    if (m.file == canonical) return true;
  // The path is recorded before opening, so a file that fails below is skipped by later scans;
  // only a direct call retries it.
  if (std::find(tried_.begin(), tried_.end(), canonical) == tried_.end())
    tried_.push_back(canonical);

  // RTLD_NOW resolves every undefined symbol now, so a missing dependency fails here rather than
  // at a later call; RTLD_LOCAL keeps one module's symbols from resolving another's.
  void* handle = dlopen(canonical.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    lastError_ = "cannot open module " + file.string() + ": " + (why != nullptr ? why : "");
    return false;
  }
  auto entry = reinterpret_cast<EntryPoint>(dlsym(handle, kModuleEntryPoint));
  if (entry == nullptr) {
    dlclose(handle);
    lastError_ = file.string() + " is not a control module (no " + kModuleEntryPoint + ")";
    return false;
  }
  // Only the version and size are read before the version is known to match.
  const ModuleListing* listing = entry();
  if (listing == nullptr || listing->abiVersion != kModuleAbiVersion ||
      listing->size != sizeof(ModuleListing)) {
    lastError_ = "module " + file.string() + " has entry-point version " +
                 (listing != nullptr ? std::to_string(listing->abiVersion) : "none") +
                 ", this host needs version " + std::to_string(kModuleAbiVersion);
    // The library may have started threads or registered handlers in its
    // initialisers; it stays mapped, but nothing of it is used.
    return false;
  }
  // Modules are never closed: controls, their vtables and their pages live in them.
  modules_.push_back(LoadedModule{canonical, listing});
  return true;
}

size_t ModuleLoader::scan() {
  for (const auto& folder : searchPath()) {
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    // The non-throwing increment: a folder that fails to read part-way ends
    // its listing instead of ending the host.
    std::filesystem::directory_iterator it(folder, ec);
    // A folder that does not exist sets ec in the constructor, so its loop never runs.
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::error_code typeError;
      // is_regular_file follows symlinks, and its error goes to a separate code, so one unreadable
      // entry is neither taken nor ends the listing.
      if (isModuleFileName(it->path()) && it->is_regular_file(typeError))
        files.push_back(it->path());
    }
    // Sorting by path makes the load order, and so which module wins a shared identifier, the same
    // on every run.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      std::filesystem::path canonical = std::filesystem::canonical(file, ec);
      if (ec) continue;
      if (std::find(tried_.begin(), tried_.end(), canonical) != tried_.end()) continue;
      // Failures of single files during a scan leave lastError_ as it was before the scan.
      std::string keep = lastError_;
      loadModule(file);
      lastError_ = std::move(keep);
    }
  }
  return modules_.size();
}

const ControlClass* ModuleLoader::lookup(std::string_view identifier) const {
  for (const LoadedModule& m : modules_) {
    for (uint32_t i = 0; i < m.listing->classCount; ++i) {
      const ControlClass& c = m.listing->classes[i];
      if (sameIdentifier(c.classId, identifier) || sameIdentifier(c.programId, identifier))
        return &c;
    }
  }
  return nullptr;
}

const ControlClass* ModuleLoader::findClass(std::string_view identifier) {
  if (const ControlClass* c = lookup(identifier)) return c;
  // An unknown identifier triggers one scan, which loads only files not tried yet, and then a
  // second lookup; an identifier that is still unknown costs a directory listing on every call.
  scan();
  return lookup(identifier);
}

const LoadedModule* ModuleLoader::moduleOf(const ControlClass* cls) const {
  for (const LoadedModule& m : modules_)
    if (cls >= m.listing->classes && cls < m.listing->classes + m.listing->classCount) return &m;
  return nullptr;
}

std::unique_ptr<Control> ModuleLoader::create(std::string_view identifier,
                                              const CreateOptions& options) {
  const ControlClass* cls = findClass(identifier);
  if (cls == nullptr) {
    lastError_ = "no control module lists class " + std::string(identifier);
    return nullptr;
  }
  std::unique_ptr<Control> control(cls->create(options.parent, options.eventLoop));
  if (control == nullptr) {
    lastError_ = "the module could not create " + std::string(cls->programId);
    return nullptr;
  }
  // The class pointer is attached before the defaults and the window are made; createPropertyPages
  // later reads it to find the class's pages.
  control->setControlClass(cls);
  control->initNew();
  control->createWindow();
  return control;
}

}  // namespace stationhub::control
