// Temporary folders for tests: fresh and unique under $TMPDIR (/tmp when it is unset or relative),
// removed with their contents when the owner goes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace dorvixtest {

inline std::string temporaryRoot() {
  const char* t = std::getenv("TMPDIR");
  return t && t[0] == '/' ? std::string(t) : std::string("/tmp");
}

// A new folder "<root>/<prefix>-XXXXXX" the caller owns; throws when none can be made.
inline std::string makeTemporaryFolder(const std::string& prefix) {
  std::string pattern = temporaryRoot() + "/" + prefix + "-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder under " + temporaryRoot());
  return pattern;
}

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "dorvix-test") : path_(makeTemporaryFolder(prefix)) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace dorvixtest
