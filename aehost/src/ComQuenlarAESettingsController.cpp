/*
 * Keeps the effect's settings in one persistent defaults domain and shows the small panel that
 * edits them. Reads and writes go through an in-memory copy of that domain, loaded on first use
 * and guarded by one lock; a write changes the copy and then stores the whole domain. The panel is
 * built on the first showWindow and reused after that. A click on its check box saves the flag and
 * then broadcasts a change, while moving the panel saves its position for the next showing.
 */
#include "aehost/ComQuenlarAESettingsController.h"

#include "aehost/ComQuenlarAEUtils.h"
#include "aehost/Log.h"
#include "appkit/NSButton.h"
#include "appkit/NSWindow.h"
#include "foundation/defaults.h"
#include "foundation/notification.h"
#include "foundation/run_loop.h"

#include <mutex>
#include <optional>

namespace {

struct State {
  // Recursive because the methods nest: showWindow holds it while windowOrigin and
  // forceDownresPreviews lock it again through defaultDataForKey. A plain mutex would deadlock
  // there.
  std::recursive_mutex lock;
  bool made = false;
  fnd::Dictionary domain;
};

State& state() {
  static State s;
  return s;
}

// The shared instance: owner of the "Settings" panel (built in code), its check box's target and
// the panel's delegate. Main thread only.
class SettingsWindowOwner : public NSObject, public NSWindowDelegate {
 public:
  std::shared_ptr<NSPanel> panel;
  std::shared_ptr<NSButton> forceDownresPreviewsCheckBox;

  void loadSettingsPanel() {
    panel = NSWindow::make<NSPanel>(NSRect{{0, 0}, {280, 56}},
                                    NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskUtilityWindow);
    panel->setTitle("Dorvix FX Settings");
    // The handler takes the new value from the button that sent the action; a sender of another
    // type is ignored.
    setActionHandler("forceDownresPreviewsCheck:", [](NSObject* sender) {
      if (auto* box = dynamic_cast<NSButton*>(sender))
        ComQuenlarAESettingsController::forceDownresPreviewsCheck(box->state() == NSControlStateValueOn);
    });
    forceDownresPreviewsCheckBox = NSButton::checkboxWithTitle("Render previews at the host's resolution", this,
                                                               "forceDownresPreviewsCheck:");
    forceDownresPreviewsCheckBox->setFrame(NSRect{{16, 16}, {248, 22}});
    panel->contentView()->addSubview(forceDownresPreviewsCheckBox);
    panel->setDelegate(this);
  }
  bool windowShouldClose(NSWindow*) override { return true; }
  void windowDidMove(NSWindow* w) override {
    ComQuenlarAESettingsController::windowDidMove({w->frame().origin.x, w->frame().origin.y});
  }
};

SettingsWindowOwner& owner() {
  static SettingsWindowOwner* o = new SettingsWindowOwner;  // lives for the process, as the panel does
  return *o;
}

// Under the lock.
void ensure(State& s) {
  if (s.made) return;
  // Stays true even when no domain was stored, so the defaults are read once and later calls work
  // on the copy until resetForTesting.
  s.made = true;
  s.domain = fnd::UserDefaults::standardUserDefaults()
                 .persistentDomainForName(ComQuenlarAESettingsController::domainName())
                 .value_or(fnd::Dictionary{});
  // Seeds only a missing key and stores it at once, so a saved true survives.
  if (!s.domain.count("forceDownresPreviews")) {
    s.domain["forceDownresPreviews"] = false;
    fnd::UserDefaults::standardUserDefaults().setPersistentDomain(s.domain, ComQuenlarAESettingsController::domainName());
  }
}

}  // namespace

std::string ComQuenlarAESettingsController::domainName() { return std::string("com.DorvixFx") + "." + "After Effects"; }

void ComQuenlarAESettingsController::init() {
  State& s = state();
  std::lock_guard g(s.lock);
  ensure(s);
}

void ComQuenlarAESettingsController::showWindow() {
  if (!fnd::RunLoop::isMainThread()) {
    AELOG("Call only on main thread!");
    return;
  }
  State& s = state();
  std::lock_guard g(s.lock);
  ensure(s);
  SettingsWindowOwner& o = owner();
  if (!o.panel) o.loadSettingsPanel();
  if (!o.panel) {
    AELOG("Couldn't instantiate Settings.nib");
    return;
  }
  // Position and check mark are refreshed at each showing, since the panel is kept between
  // showings and the setting may have changed meanwhile.
  o.panel->setFrameOrigin(windowOrigin());
  o.panel->setBecomesKeyOnlyIfNeeded(true);
  o.forceDownresPreviewsCheckBox->setState(forceDownresPreviews() ? NSControlStateValueOn : NSControlStateValueOff);
  o.panel->orderFrontRegardless();
}

// Null until showWindow has built the panel; the owner keeps ownership of what is returned.
NSPanel* ComQuenlarAESettingsController::settingsPanel() { return owner().panel.get(); }
NSButton* ComQuenlarAESettingsController::forceDownresPreviewsCheckBox() {
  return owner().forceDownresPreviewsCheckBox.get();
}

bool ComQuenlarAESettingsController::writeDebugInfo() { return defaultDataForKey("showDebugInfo").boolValue(); }
bool ComQuenlarAESettingsController::useMultiSamples() { return defaultDataForKey("multiSampling").boolValue(); }
bool ComQuenlarAESettingsController::forceDownresPreviews() {
  return defaultDataForKey("forceDownresPreviews").boolValue();
}

void ComQuenlarAESettingsController::setDefaultData(const fnd::Value& value, const std::string& key) {
  // A null value does not delete a key: the call returns with the copy and the store unchanged.
  if (value.isNull() || key.empty()) return;
  State& s = state();
  std::lock_guard g(s.lock);
  ensure(s);
  s.domain[key] = value;
  fnd::Error error;
  // A failed write is only logged. The copy keeps the new value, so this process goes on reading
  // it.
  if (!fnd::UserDefaults::standardUserDefaults().setPersistentDomain(s.domain, domainName(), &error))
    AELOG(error.description());
}

fnd::Value ComQuenlarAESettingsController::defaultDataForKey(const std::string& key) {
  if (key.empty()) return {};
  State& s = state();
  std::lock_guard g(s.lock);
  ensure(s);
  auto it = s.domain.find(key);
  return it == s.domain.end() ? fnd::Value() : it->second;
}

void ComQuenlarAESettingsController::forceDownresPreviewsCheck(bool on) {
  // Saved before posting, so an observer that reads the setting gets the new value.
  setDefaultData(on, "forceDownresPreviews");
  fnd::NotificationCenter::defaultCenter().postNotificationName(
      kComQuenlarFxGlobalSettingsChanged, nullptr, fnd::dict({{"actionKind", "forceDownresPreviewsChanged"}}));
}

void ComQuenlarAESettingsController::windowDidMove(const fnd::Point& origin) {
  setDefaultData(ComQuenlarAEUtils::stringFromPoint(origin), "windowLocation");
}

fnd::Point ComQuenlarAESettingsController::windowOrigin() {
  const auto stored = defaultDataForKey("windowLocation");
  // A saved point wins. Otherwise the panel goes 16 points in from the main screen's origin: a
  // screen at (0, 0), or no screen, gives (16, 16).
  if (stored.isString()) return ComQuenlarAEUtils::pointFromString(*stored.string());
  auto screen = NSScreen::mainScreen();
  const fnd::Point origin = screen ? screen->frame().origin : fnd::Point{};
  return {origin.x + 16, origin.y + 16};
}

void ComQuenlarAESettingsController::resetForTesting() {
  State& s = state();
  std::lock_guard g(s.lock);
  // Drops only the in-memory copy; the stored domain stays, and the next ensure reads it again.
  s.made = false;
  s.domain.clear();
  fnd::UserDefaults::standardUserDefaults().synchronize();
}
