// The grading modules' own preferences file (presets, control-surface settings and the two grading
// preferences), and the preferences singleton with its floating window.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "appkit/NSButton.h"
#include "appkit/NSWindow.h"
#include "foundation/value.h"

inline constexpr const char* kCGRPreferencesChangedNotification = "com.quenlar.CGRPreferences.changed";

// The process-wide dictionary of the file "com.brannock.dorirozuvoderu.plist" in the user's
// Preferences folder. Every change is written to the file at once (atomically, binary), so settings
// survive a host that ends without terminating normally; termination writes it once more.
class ComQuenlarFxCGRUserDefaults {
public:
    static std::string userDefaultsPresetsFilePath();
    // The top-level entry; "key = nil" and null for no key.
    static fnd::Value defaultsForKey(const std::string* key);
    // Sets (null removes) the top-level entry and writes the file.
    static void setDefaultsForKey(const fnd::Value& value, const std::string* key);
    static void applicationWillTerminate();
    // Reads the file again (the folder moves between tests).
    static void reloadForTesting();
};

class ComQuenlarFxCGRPreferences : public NSObject {
public:
    static ComQuenlarFxCGRPreferences& sharedPreferencesController();
    static std::vector<std::string> allKeys() { return {"colorCubeResolution", "extendedColorRange"}; }
    // 64 and NO; "Unrecognized key" and null for any other key.
    static fnd::Value defaultForKey(const std::string& key);
    // Refused: logs "not allowed".
    static std::shared_ptr<ComQuenlarFxCGRPreferences> init();

    // The value set, else the default; "key = nil" for no key, "Unrecognized key" for another key.
    fnd::Value valueForKey(const std::string* key) const;
    // Stores (null: back to the default), posts the change with the key as object, updates the reset
    // button and writes the "preferences" entry of the file.
    void setValueForKey(const fnd::Value& value, const std::string* key);
    void setValueForKey(const fnd::Value& value, const std::string& key) { setValueForKey(value, &key); }
    bool checkIsDefault() const;

    // The floating window, loaded from "CGRPreferences" on first show.
    void show();
    void hide();
    bool isVisible() const;
    void updateUIForKey(const std::string& key);
    void colorCubeResolutionAction();
    void extendedColorRangeButton();
    void resetToDefault();
    NSWindow* window() const { return window_.get(); }
    NSButton* resetButton() const { return resetButton_; }

    // Outlets of the interface file.
    std::shared_ptr<NSWindow> window_;
    NSPopUpButton* colorCubeResolutionPopup_ = nullptr;
    NSButton* extendedColorRangeButton_ = nullptr;
    NSButton* resetButton_ = nullptr;

    // Re-reads the stored preferences (tests).
    void reloadForTesting();

private:
    ComQuenlarFxCGRPreferences();
    void loadStored();
    mutable std::mutex prefsLock_;
    fnd::Dictionary prefs_;
};
