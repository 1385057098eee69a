// Global settings of the plug-in: one dictionary per host application, kept as a persistent
// user-defaults domain and written back whole on every change.
#pragma once

#include "foundation/value.h"

#include <string>

class ComQuenlarFxSettingsController {
 public:
  // The value under key, or null (also for an empty key).
  static fnd::Value defaultDataForKey(const std::string& key);
  // Stores the value and writes the whole dictionary at once; a null value or empty key does nothing.
  // False (and logged) when the stored settings could not be read or the write failed: settings
  // that could not be read are never overwritten, a corrupt file is kept aside.
  static bool setDefaultData(const fnd::Value& value, const std::string& key);
  // The user-defaults domain of the current host's settings.
  static std::string domainName();
  // Forgets the cached dictionary (after the host changed, or the domain's folder moved).
  static void reload();
};

inline constexpr const char* ComQuenlarFxGlobalSettingsChanged = "ComQuenlarFxGlobalSettingsChanged";
