/*
 * Keeps settings in a property list in the user's preferences folder and offers two of them, the
 * cube resolution and the extended range, through a shared controller and its window. The lower
 * layer caches the whole file in one dictionary under gDefaultsMutex and rewrites it on each
 * change. The controller holds a validated copy of the "preferences" entry in prefs_ under
 * prefsLock_ and falls back to built-in defaults for absent keys. A click in the window goes
 * through setValueForKey, which updates prefs_, notifies observers and then stores the entry.
 */
#include "grading/CGRPreferences.h"

#include <filesystem>

#include "appkit/NSApplication.h"
#include "appkit/NSNib.h"
#include "foundation/files.h"
#include "foundation/notification.h"
#include "foundation/property_list.h"
#include "grading/CGRLog.h"
#include "grading/CGRRenderer.h"

namespace {

// Guards the two variables below. It is not recursive: the public functions take it, and
// defaults() and writeDefaults() rely on their caller holding it.
std::mutex gDefaultsMutex;
// Null until the first access and again after reloadForTesting, which is the one place that frees
// it.
fnd::Dictionary* gDefaults = nullptr;
// Survives reloadForTesting, so that loading the file a second time does not add a second
// observer.
bool gObservingTermination = false;

// Writes the whole dictionary atomically in binary form; nothing when it is empty.
void writeDefaults(const fnd::Dictionary& d) {
    if (d.empty()) return;
    const std::string path = ComQuenlarFxCGRUserDefaults::userDefaultsPresetsFilePath();
    std::error_code ec;
    // The error code is dropped on purpose: if the folder cannot be made, the write below fails
    // and logs the reason.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    fnd::Error error;
    if (!fnd::writePropertyListFile(fnd::Value(d), path, fnd::PropertyListFormat::Binary, &error, true))
        CGR_LOG(error.localizedDescription());
}

// Returns the cached dictionary, reading the file on first use. Call it with gDefaultsMutex held
// and use the reference only under that lock. After a failed read the cache is an empty dictionary
// and not null, so the file is not read again on each access.
fnd::Dictionary& defaults() {
    if (gDefaults != nullptr) return *gDefaults;
    gDefaults = new fnd::Dictionary;
    const std::string path = ComQuenlarFxCGRUserDefaults::userDefaultsPresetsFilePath();
    fnd::Error error;
    std::optional<fnd::Value> v = fnd::readPropertyListFile(path, nullptr, &error);
    // Three outcomes: a dictionary is taken over; a file that does not exist is the normal first
    // run and passes silently; anything else is logged and the file moved aside.
    if (v && v->isDictionary()) {
        *gDefaults = *v->dictionary();
    } else if (v || error.code() != fnd::NSFileReadNoSuchFileError) {
        CGR_LOG(v ? std::string("the preferences file holds no dictionary") : error.localizedDescription());
        // The next write replaces the file: keep what could not be read beside it.
        std::error_code ec;
        // An earlier ".corrupt" file is replaced. If the rename fails, the unreadable file simply
        // stays where it is.
        std::filesystem::rename(path, path + ".corrupt", ec);
    }
    if (!gObservingTermination) {
        gObservingTermination = true;
        fnd::NotificationCenter::defaultCenter().addObserverForName(
            NSApplicationWillTerminateNotification, nullptr,
            [](const fnd::Notification&) { ComQuenlarFxCGRUserDefaults::applicationWillTerminate(); });
    }
    return *gDefaults;
}

// Decides whether a value from the file may enter prefs_. Unknown keys are refused.
bool validPreference(const std::string& key, const fnd::Value& v) {
    // Whole numbers pass in either numeric form: 64 and 64.0 are accepted, 64.5 fails the
    // comparison with its integer part, and 1 is below the smallest edge of 2.
    if (key == "colorCubeResolution")
        return (v.isInteger() || v.isReal()) && v.doubleValue() == double(v.integerValue()) && v.integerValue() >= 2 &&
               v.integerValue() <= ComQuenlarFxCGRRenderer::kMaxCubeSize;
    // The check box stores 1 or 0 while the built-in default is a boolean, so both forms are
    // valid. An integer such as 2 is not.
    if (key == "extendedColorRange") return v.isBool() || (v.isInteger() && (v.integerValue() == 0 || v.integerValue() == 1));
    return false;
}

}  // namespace

// ---- the file --------------------------------------------------------------------------------

std::string ComQuenlarFxCGRUserDefaults::userDefaultsPresetsFilePath() {
    const auto dirs = fnd::searchPathForDirectoriesInDomains(fnd::SearchPathDirectory::Preferences, fnd::NSUserDomainMask);
    return (dirs.empty() ? fnd::homeDirectory() : dirs.back()) + "/com.brannock.dorirozuvoderu.plist";
}

fnd::Value ComQuenlarFxCGRUserDefaults::defaultsForKey(const std::string* key) {
    if (key == nullptr) {
        CGR_LOG("key = nil");
        return {};
    }
    std::lock_guard<std::mutex> g(gDefaultsMutex);
    fnd::Dictionary& d = defaults();
    auto it = d.find(*key);
    return it == d.end() ? fnd::Value() : it->second;
}

void ComQuenlarFxCGRUserDefaults::setDefaultsForKey(const fnd::Value& value, const std::string* key) {
    if (key == nullptr) {
        CGR_LOG("key = nil");
        return;
    }
    std::lock_guard<std::mutex> g(gDefaultsMutex);
    fnd::Dictionary& d = defaults();
    // A null value means removal, which is how a preset or preference goes back to being unset.
    if (value.isNull()) d.erase(*key);
    else d[*key] = value;
    // Written while the lock is still held, so that files are written in the same order as the
    // changes.
    writeDefaults(d);
}

void ComQuenlarFxCGRUserDefaults::applicationWillTerminate() {
    std::lock_guard<std::mutex> g(gDefaultsMutex);
    writeDefaults(defaults());
}

// Drops the cache without writing it, so the next access reads the file again.
void ComQuenlarFxCGRUserDefaults::reloadForTesting() {
    std::lock_guard<std::mutex> g(gDefaultsMutex);
    delete gDefaults;
    gDefaults = nullptr;
}

// ---- the preferences -------------------------------------------------------------------------

ComQuenlarFxCGRPreferences::ComQuenlarFxCGRPreferences() {
    loadStored();
    setActionHandler("colorCubeResolutionAction:", [this](NSObject*) { colorCubeResolutionAction(); });
    setActionHandler("extendedColorRangeButton:", [this](NSObject*) { extendedColorRangeButton(); });
    setActionHandler("resetToDefault:", [this](NSObject*) { resetToDefault(); });
}

// Rebuilds prefs_ from the stored entry. It takes gDefaultsMutex while holding prefsLock_; no
// function here takes them the other way round, and that order must be kept to avoid a deadlock. A
// refused value stays in the file until the next setValueForKey, which replaces the entry with
// prefs_.
void ComQuenlarFxCGRPreferences::loadStored() {
    std::lock_guard<std::mutex> g(prefsLock_);
    prefs_.clear();
    const std::string key = "preferences";
    const fnd::Value stored = ComQuenlarFxCGRUserDefaults::defaultsForKey(&key);
    if (const fnd::Dictionary* d = stored.dictionary())
        for (const auto& [k, v] : *d) {
            // A value out of range (a cube edge the renderer cannot bake) keeps the default.
            if (k.isString() && validPreference(k.string(), v)) prefs_[k] = v;
            else CGR_LOG("preference refused: " + k.description());
        }
}

// Rereads only the cached defaults. To pick up a changed file, call
// ComQuenlarFxCGRUserDefaults::reloadForTesting first.
void ComQuenlarFxCGRPreferences::reloadForTesting() {
    loadStored();
    // A window already built shows the values just read.
    if (!window_) return;
    for (const auto& k : allKeys()) updateUIForKey(k);
    if (resetButton_) resetButton_->setEnabled(!checkIsDefault());
}

ComQuenlarFxCGRPreferences& ComQuenlarFxCGRPreferences::sharedPreferencesController() {
    // Allocated once and never deleted, so it stays usable while other static objects are being
    // destroyed.
    static ComQuenlarFxCGRPreferences* shared = [] {
        auto* p = new ComQuenlarFxCGRPreferences();
        return p;
    }();
    return *shared;
}

// Separate instances are refused; callers go through sharedPreferencesController.
std::shared_ptr<ComQuenlarFxCGRPreferences> ComQuenlarFxCGRPreferences::init() {
    CGR_LOG("not allowed");
    return nullptr;
}

fnd::Value ComQuenlarFxCGRPreferences::defaultForKey(const std::string& key) {
    if (key == "colorCubeResolution") return fnd::Value(64);
    if (key == "extendedColorRange") return fnd::Value(false);
    CGR_LOG("Unrecognized key");
    return {};
}

// The stored value wins, and the default is looked up only if there is none. It locks prefsLock_,
// so neither this nor checkIsDefault may be called with that lock held.
fnd::Value ComQuenlarFxCGRPreferences::valueForKey(const std::string* key) const {
    if (key == nullptr) {
        CGR_LOG("key = nil");
        return {};
    }
    {
        std::lock_guard<std::mutex> g(prefsLock_);
        if (auto it = prefs_.find(*key); it != prefs_.end()) return it->second;
    }
    return defaultForKey(*key);
}

bool ComQuenlarFxCGRPreferences::checkIsDefault() const {
    for (const auto& k : allKeys()) {
        const fnd::Value v = valueForKey(&k), d = defaultForKey(k);
        // Compared as numbers because the types may differ: a stored 0 from the check box has to
        // count as the default false.
        if (v.doubleValue() != d.doubleValue()) return false;
    }
    return true;
}

void ComQuenlarFxCGRPreferences::setValueForKey(const fnd::Value& value, const std::string* key) {
    if (key == nullptr) {
        CGR_LOG("key = nil");
        return;
    }
    fnd::Dictionary copy;
    {
        std::lock_guard<std::mutex> g(prefsLock_);
        if (value.isNull()) prefs_.erase(*key);
        else prefs_[*key] = value;
        // The snapshot lets the lock go before observers run. They may call valueForKey, which
        // would deadlock on a lock still held here.
        copy = prefs_;
    }
    // Observers are told before the file is written, so they should read the new value from this
    // controller.
    fnd::NotificationCenter::defaultCenter().postNotificationName(kCGRPreferencesChangedNotification, this,
                                                                  {{"key", fnd::Value(*key)}});
    if (resetButton_) resetButton_->setEnabled(!checkIsDefault());
    const std::string entry = "preferences";
    ComQuenlarFxCGRUserDefaults::setDefaultsForKey(fnd::Value(std::move(copy)), &entry);
}

// ---- the window ------------------------------------------------------------------------------

namespace {

// The preferences window: a resolution pop-up (tags are cube edges), the extended-range check box
// and the reset button.
const NSNibRegistration kPreferencesNib("CGRPreferences", [](NSNibLoadContext& ctx) {
    // The window can be built only for the preferences controller, whose members are filled in
    // below. With another owner the load fails.
    auto* owner = dynamic_cast<ComQuenlarFxCGRPreferences*>(ctx.owner());
    if (owner == nullptr) return false;
    auto window = std::make_shared<NSPanel>(NSMakeRect(200, 200, 260, 110), NSWindowStyleMaskTitled);
    window->setTitle("Grading Preferences");
    auto popup = std::make_shared<NSPopUpButton>(NSMakeRect(120, 70, 120, 24), false);
    for (int edge : {16, 32, 64, 128}) {
        popup->addItemWithTitle(std::to_string(edge) + "³");
        // The tag is the preference value itself, so the action stores it and updateUIForKey
        // selects by it without a conversion.
        popup->lastItem()->setTag(edge);
    }
    auto check = std::make_shared<NSButton>(NSMakeRect(20, 40, 220, 22));
    check->setButtonType(NSButtonTypeSwitch);
    check->setTitle("Extended color range");
    auto reset = std::make_shared<NSButton>(NSMakeRect(140, 8, 100, 26));
    reset->setTitle("Reset");
    for (const auto& v : std::vector<std::shared_ptr<NSView>>{popup, check, reset}) window->contentView()->addSubview(v);
    ctx.connectAction(popup.get(), "colorCubeResolutionAction:");
    ctx.connectAction(check.get(), "extendedColorRangeButton:");
    ctx.connectAction(reset.get(), "resetToDefault:");
    owner->window_ = window;
    // Plain pointers: the views belong to the window's content view, so they are valid as long as
    // window_ is kept.
    owner->colorCubeResolutionPopup_ = popup.get();
    owner->extendedColorRangeButton_ = check.get();
    owner->resetButton_ = reset.get();
    ctx.addTopLevelObject(window);
    return true;
});

}  // namespace

// Builds the window on first use. hide() only orders it out, so later calls bring the same window
// back.
void ComQuenlarFxCGRPreferences::show() {
    if (!window_) {
        if (!NSNib::loadNibNamed("CGRPreferences", this)) {
            CGR_LOG("Couldn't load CGRPreferences.xib");
            return;
        }
        window_->setLevel(NSFloatingWindowLevel);
        for (const auto& k : allKeys()) updateUIForKey(k);
        if (resetButton_) resetButton_->setEnabled(!checkIsDefault());
    }
    window_->orderFront(nullptr);
}

void ComQuenlarFxCGRPreferences::hide() {
    if (window_) window_->orderOut(nullptr);
}

bool ComQuenlarFxCGRPreferences::isVisible() const { return window_ && window_->isVisible(); }

void ComQuenlarFxCGRPreferences::updateUIForKey(const std::string& key) {
    const fnd::Value v = valueForKey(&key);
    if (key == "colorCubeResolution" && colorCubeResolutionPopup_) colorCubeResolutionPopup_->selectItemWithTag(v.integerValue());
    if (key == "extendedColorRange" && extendedColorRangeButton_)
        extendedColorRangeButton_->setState(v.boolValue() ? NSControlStateValueOn : NSControlStateValueOff);
}

void ComQuenlarFxCGRPreferences::colorCubeResolutionAction() {
    if (!colorCubeResolutionPopup_ || !colorCubeResolutionPopup_->selectedItem()) return;
    const NSInteger tag = colorCubeResolutionPopup_->selectedItem()->tag();
    const std::string key = "colorCubeResolution";
    // Choosing the current size again causes neither a notification nor a file write.
    if (tag != valueForKey(&key).integerValue()) setValueForKey(fnd::Value(static_cast<long long>(tag)), key);
}

void ComQuenlarFxCGRPreferences::extendedColorRangeButton() {
    if (!extendedColorRangeButton_) return;
    setValueForKey(fnd::Value(extendedColorRangeButton_->state() == NSControlStateValueOn ? 1 : 0), "extendedColorRange");
}

void ComQuenlarFxCGRPreferences::resetToDefault() {
    for (const auto& k : allKeys()) {
        // Null removes the key, so valueForKey answers with the default, which the next line
        // shows. Each key posts its own notification and writes the file.
        setValueForKey(fnd::Value(), k);
        updateUIForKey(k);
    }
}
