#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace stationhub::testing {

// A private folder under the system's temporary folder (mode 0700, a name no
// other test has), removed with everything in it when the object goes.
class TempDir {
 public:
  // `prefix` starts the folder's name, to tell whose it is when one is left behind.
  explicit TempDir(std::string_view prefix = "stationhub-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // False when the folder could not be made.
  bool valid() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A whole file's bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// A text file's lines, without their line ends.
std::vector<std::string> readLines(const std::filesystem::path& path);
// How often `what` stands in `text` (overlaps counted).
inline size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace stationhub::testing
