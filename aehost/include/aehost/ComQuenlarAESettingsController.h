// The framework's persistent settings: the user-defaults domain "com.DorvixFx.After Effects", shared
// by every effect in both hosts, mirrored in memory and written back whole on every change. Render
// threads read while the main thread changes, so all access is under one class lock.
//
// The settings panel (main thread only) holds one check box for forceDownresPreviews; its place is
// kept under windowLocation whenever it moves.
#pragma once

#include "foundation/geometry.h"
#include "foundation/value.h"

#include <string>

class NSButton;
class NSPanel;

inline constexpr const char* kComQuenlarFxGlobalSettingsChanged = "ComQuenlarFxGlobalSettingsChanged";

class ComQuenlarAESettingsController {
 public:
  // Makes the shared state once per process (reads the domain; stores forceDownresPreviews = false
  // when it has no value).
  static void init();
  // Builds the panel on first use, places it and brings it to the front without activating.
  static void showWindow();
  static NSPanel* settingsPanel();  // null until first shown
  static NSButton* forceDownresPreviewsCheckBox();
  static std::string domainName();  // "com.DorvixFx.After Effects"
  static bool writeDebugInfo();
  static bool useHighQuality() { return true; }
  static bool useMultiSamples();
  static bool forceDownresPreviews();
  static void setDefaultData(const fnd::Value& value, const std::string& key);  // null value or empty key: ignored
  static fnd::Value defaultDataForKey(const std::string& key);

  // The check box's action: stores the state and posts ComQuenlarFxGlobalSettingsChanged with
  // {actionKind: "forceDownresPreviewsChanged"}.
  static void forceDownresPreviewsCheck(bool state);
  // The panel moved: its origin is kept as "%f#%f".
  static void windowDidMove(const fnd::Point& origin);
  // Where the panel opens: the stored place, else the screen origin plus (16, 16).
  static fnd::Point windowOrigin();

  // Forgets the in-memory copy so the next use reads the domain again (for tests).
  static void resetForTesting();
};
