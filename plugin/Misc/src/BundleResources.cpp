#include "misc/BundleResources.h"

#include "appkit/NSImage.h"
#include "foundation/bundle.h"
#include "misc/Log.h"

namespace {
// An address inside this code, to find the bundle it was loaded from.
void bundleAnchor() {}

std::shared_ptr<fnd::Bundle> plugInBundle() {
  return fnd::Bundle::bundleContainingAddress(reinterpret_cast<const void*>(&bundleAnchor));
}
}  // namespace

namespace dorvix {

std::string plugInResourcePath(const std::string& name, const std::string& type) {
  const auto bundle = plugInBundle();
  std::string path = bundle ? bundle->pathForResource(name, type) : std::string();
  if (path.empty()) DXLOG("File not found: " + name);
  return path;
}

std::shared_ptr<NSImage> plugInImageResource(const std::string& name, const std::string& type) {
  // Names are not paths: nothing outside the Resources folder is read.
  if (name.empty() || name.find('/') != std::string::npos || type.find('/') != std::string::npos) return nullptr;
  const std::string file = type.empty() ? name : name + "." + type;
  const auto bundle = plugInBundle();
  auto image = bundle ? NSImage::imageForResource(bundle->resourcePath(), file) : NSImage::imageNamed(file);
  if (!image) DXLOG("File not found: " + name);
  return image;
}

}  // namespace dorvix
