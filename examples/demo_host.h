// Start-up shared by the demos that drive the plug-in through the reference host: a home of their own
// below the output folder (nothing of the user's own folders is read or written), the built example
// effects as the local Application Support folder, and the plug-in loaded.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fxhost/Host.h"

namespace demo {

// Makes out and out/<name>-home, points HOME and the XDG folders there, and loads the plug-in into host.
// False, with the reason on stderr, when the plug-in cannot be loaded.
inline bool openHost(const std::filesystem::path& out, const std::string& name, fxhost::Host& host) {
  std::filesystem::create_directories(out);
  const std::filesystem::path home = std::filesystem::absolute(out / (name + "-home"));
  std::filesystem::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
  setenv("XDG_DATA_DIRS", DORVIX_EXAMPLE_SHARE, 1);
  fnd::Error error;
  if (!host.loadBundle(DORVIX_PLUGIN_BUNDLE, &error)) {
    std::fprintf(stderr, "cannot load the plug-in: %s\n", error.description().c_str());
    return false;
  }
  return true;
}

}  // namespace demo
