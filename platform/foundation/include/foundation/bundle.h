// Bundles in the platform's shape: Name.bundle/Contents/Info.plist, Contents/Resources/…, the
// code in Contents/Linux/<CFBundleExecutable or Name>.so.
#pragma once

#include "foundation_export.h"
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/value.h"

namespace fnd {

class FOUNDATION_EXPORT Bundle {
 public:
  // Null when path is not a folder.
  static std::shared_ptr<Bundle> bundleWithPath(const std::string& path);
  // The bundle whose Contents/Linux holds the loaded code containing address (dladdr), or null.
  static std::shared_ptr<Bundle> bundleContainingAddress(const void* address);
  // Classes register their bundle so bundleForClass can answer; loaders call this.
  static void registerBundleForClass(const std::string& className, std::shared_ptr<Bundle> bundle);
  static std::shared_ptr<Bundle> bundleForClass(const std::string& className);
  // Set by the host (the folder of the running program when unset).
  static std::shared_ptr<Bundle> mainBundle();
  static void setMainBundle(std::shared_ptr<Bundle> b);

  const std::string& bundlePath() const { return path_; }
  std::string resourcePath() const;    // Contents/Resources
  // Contents/Linux/<name>.so. The name comes from the bundle's own Info.plist, so only a plain file
  // name is taken: a name with a '/', "." or ".." answers empty rather than a path elsewhere.
  std::string executablePath() const;
  // executablePath() once its file has been checked as safe to hand to dlopen: a regular file
  // holding an ELF shared object of this machine's kind whose headers and loadable segments all lie
  // inside the file (a truncated object would fault inside the loader). Empty with *why otherwise.
  std::string loadableExecutablePath(std::string* why = nullptr) const;
  // Contents/Info.plist (XML or binary); empty when missing or unreadable.
  const Dictionary& infoDictionary() const { return info_; }
  Value objectForInfoDictionaryKey(const std::string& key) const;
  std::string bundleIdentifier() const;  // CFBundleIdentifier
  // A resource file by name and type (extension without the dot; empty type: name is complete),
  // in Resources, then in Resources/<subdirectory> when given; empty when absent.
  std::string pathForResource(const std::string& name, const std::string& type,
                              const std::string& subdirectory = {}) const;
  std::vector<std::string> pathsForResourcesOfType(const std::string& type) const;

 private:
  std::string path_;
  Dictionary info_;
};

}  // namespace fnd
