/*
 * Makes a private temporary folder through mkdtemp and removes it, with everything in it, on
 * destruction; it also reads a file whole or line by line.
 */
#include "tests/support/TempDir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace stationhub::testing {

TempDir::TempDir(std::string_view prefix) {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  // Falls back to /tmp when the system's folder is unknown; mkdtemp fills in the six X's in place.
  std::string pattern = ((ec ? std::filesystem::path("/tmp") : base) / prefix).string() + "-XXXXXX";
  // On failure path_ stays empty, so valid() is false and the destructor removes nothing.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code form keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> readLines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace stationhub::testing
