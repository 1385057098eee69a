#include "foundation/bundle.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "foundation/files.h"
#include "foundation/property_list.h"

namespace fnd {

namespace {
std::mutex gBundleMutex;
std::map<std::string, std::shared_ptr<Bundle>>& classBundles() {
  static auto* m = new std::map<std::string, std::shared_ptr<Bundle>>();
  return *m;
}
std::shared_ptr<Bundle>& mainBundleSlot() {
  static auto* b = new std::shared_ptr<Bundle>();
  return *b;
}
}  // namespace

std::shared_ptr<Bundle> Bundle::bundleWithPath(const std::string& path) {
  bool isDir = false;
  if (!FileManager::defaultManager().fileExistsAtPath(path, &isDir) || !isDir) return nullptr;
  auto b = std::shared_ptr<Bundle>(new Bundle());
  b->path_ = path;
  while (b->path_.size() > 1 && b->path_.back() == '/') b->path_.pop_back();
  auto info = readPropertyListFile(b->path_ + "/Contents/Info.plist");
  if (info && info->isDictionary()) b->info_ = *info->dictionary();
  return b;
}

std::shared_ptr<Bundle> Bundle::bundleContainingAddress(const void* address) {
  Dl_info di{};
  if (!dladdr(address, &di) || !di.dli_fname) return nullptr;
  char real[4096];
  std::string file = realpath(di.dli_fname, real) ? real : di.dli_fname;
  // …/Name.bundle/Contents/Linux/Name.so
  std::string linuxDir = stringByDeletingLastPathComponent(file);
  std::string contents = stringByDeletingLastPathComponent(linuxDir);
  if (lastPathComponent(linuxDir) != "Linux" || lastPathComponent(contents) != "Contents") return nullptr;
  return bundleWithPath(stringByDeletingLastPathComponent(contents));
}

void Bundle::registerBundleForClass(const std::string& className, std::shared_ptr<Bundle> bundle) {
  std::lock_guard<std::mutex> g(gBundleMutex);
  classBundles()[className] = std::move(bundle);
}

std::shared_ptr<Bundle> Bundle::bundleForClass(const std::string& className) {
  {
    std::lock_guard<std::mutex> g(gBundleMutex);
    auto it = classBundles().find(className);
    if (it != classBundles().end()) return it->second;
  }
  return mainBundle();
}

std::shared_ptr<Bundle> Bundle::mainBundle() {
  {
    std::lock_guard<std::mutex> g(gBundleMutex);
    if (mainBundleSlot()) return mainBundleSlot();
  }
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string dir = n > 0 ? stringByDeletingLastPathComponent(std::string(exe, std::size_t(n))) : ".";
  auto b = bundleWithPath(dir);
  std::lock_guard<std::mutex> g(gBundleMutex);
  if (!mainBundleSlot()) mainBundleSlot() = b;
  return mainBundleSlot();
}

void Bundle::setMainBundle(std::shared_ptr<Bundle> b) {
  std::lock_guard<std::mutex> g(gBundleMutex);
  mainBundleSlot() = std::move(b);
}

std::string Bundle::resourcePath() const { return path_ + "/Contents/Resources"; }

std::string Bundle::executablePath() const {
  std::string name;
  auto it = info_.find(Key("CFBundleExecutable"));
  if (it != info_.end() && it->second.isString()) name = *it->second.string();
  if (name.empty()) name = stringByDeletingPathExtension(lastPathComponent(path_));
  return path_ + "/Contents/Linux/" + name + ".so";
}

Value Bundle::objectForInfoDictionaryKey(const std::string& key) const {
  auto it = info_.find(Key(key));
  return it == info_.end() ? Value() : it->second;
}

std::string Bundle::bundleIdentifier() const { return objectForInfoDictionaryKey("CFBundleIdentifier").stringValue(); }

std::string Bundle::pathForResource(const std::string& name, const std::string& type,
                                    const std::string& subdirectory) const {
  // Names are not paths: a name or type that climbs out of the bundle finds nothing.
  auto bad = [](const std::string& s) { return s.find('/') != std::string::npos || s == ".." || s == "."; };
  if (name.empty() || bad(name) || bad(type) || subdirectory.find("..") != std::string::npos) return {};
  std::string file = type.empty() ? name : name + "." + type;
  std::vector<std::string> dirs{resourcePath()};
  if (!subdirectory.empty()) dirs.push_back(resourcePath() + "/" + subdirectory);
  for (const auto& d : dirs) {
    std::string p = d + "/" + file;
    bool isDir = false;
    if (FileManager::defaultManager().fileExistsAtPath(p, &isDir)) return p;
  }
  return {};
}

std::vector<std::string> Bundle::pathsForResourcesOfType(const std::string& type) const {
  std::vector<std::string> out;
  auto names = FileManager::defaultManager().contentsOfDirectoryAtPath(resourcePath());
  if (!names) return out;
  for (const auto& n : *names)
    if (type.empty() || pathExtension(n) == type) out.push_back(resourcePath() + "/" + n);
  return out;
}

}  // namespace fnd
