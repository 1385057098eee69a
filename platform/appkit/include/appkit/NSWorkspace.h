// The workspace: requests to open files and URLs or launch applications are recorded (nothing is
// opened) and answered as successful when the file exists or the URL has a scheme.
#pragma once

#include <string>
#include <vector>

#include "appkit/NSGeometry.h"
#include "appkit/NSObject.h"

class APPKIT_EXPORT NSWorkspace : public NSObject {
 public:
  static NSWorkspace& sharedWorkspace();
  bool openFile(const std::string& path);
  bool openFileWithApplication(const std::string& path, const std::string& appName);
  bool openURL(const std::string& url);
  bool launchApplication(const std::string& name);
  bool launchAppWithBundleIdentifier(const std::string& bundleId);
  // "openFile <path>", "openURL <url>", "launch <name>" in order.
  const std::vector<std::string>& requests() const { return requests_; }
  void clearRequests() { requests_.clear(); }

 private:
  std::vector<std::string> requests_;
};
