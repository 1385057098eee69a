/*
 * Answers settings queries from one QSettings store, with a table of in-memory overrides laid over
 * it. instance() builds the store once and its first call upgrades it; value() looks for an
 * override under the absolute key before it asks the store. One mutex guards both, and it is
 * recursive because methods holding it call others that lock it again. The enciphered file's key
 * and start value are kept as hexadecimal text and decoded on request.
 */
#include "support/Settings.h"

#include <atomic>
#include <cctype>
#include <map>
#include <mutex>

#include <QCoreApplication>
#include <QDir>

#include "support/Logger.h"
#include "support/ProductId.h"
#include "support/SystemInfo.h"

namespace Vnt {

namespace SettingsKeys {
// absoluteKey() takes keys with a leading slash as they are; those without one, such as the colour
// names below, belong to whatever group the store has open.
const char* const RelativeOutputDirectory = "/RelativeOutputDirectory";
const char* const AbsoluteOutputDirectory = "/AbsoluteOutputDirectory";
const char* const FileCacheFolder = "/FileCacheFolder";
const char* const EnableErrorLogging = "/EnableErrorLogging";
const char* const LoggingEnabled = "/LoggingEnabled";
const char* const ErrorLogFile = "/ErrorLogFile";
const char* const EnableCLTracker = "/EnableCLTracker";
const char* const EnableCLRemover = "/EnableCLRemover";
const char* const EnableCLImageProc = "/EnableCLImageProc";
const char* const DisableFBOs = "/DisableFBOs";
const char* const GPUDeviceID = "/GPUDeviceID";
const char* const GPUPlatformID = "/GPUPlatformID";
const char* const DebugUseProjectsCache = "/Debug/UseProjectsCache";
const char* const DebugLogMemoryUsage = "/Debug/LogMemoryUsage";
const char* const SettingsVersion = "/_SettingsVersion";
const char* const CacheOriginalClip = "/CacheOriginalClip";
const char* const OutputMatteClips = "/OutputMatteClips";
const char* const PluginAutosaveDir = "/PluginAutosaveDir";
const char* const AutoRecoverFile = "/AutoRecoverFile";
const char* const AutosaveEnabled = "/AutosaveEnabled";
const char* const AutosaveInterval = "/AutosaveInterval";
const char* const AutosaveBackupCount = "AutosaveBackupCount";
const char* const MaxDisplayCacheSize = "/MaxDisplayCacheSize";
const char* const MaxRemoveCacheSizesCL = "/MaxRemoveCacheSizesCL";
const char* const MaxRemoveCacheSizesGL = "/MaxRemoveCacheSizesGL";
const char* const GLCLInteropEnabled = "/GLCLInteropEnabled";
const char* const AllowUnsupportedGPUDevices = "/AllowUnsupportedGPUDevices";
const char* const DisableGPUOptimizations = "/DisableGPUOptimizations";
const char* const EnableVerboseLogging = "/EnableVerboseLogging";
const char* const DisplayMstPath = "/DisplayMstPath";
const char* const DebugDockWindowAnimation = "/Debug/DockWindowAnimation";
const char* const DebugModelTestEnabled = "/Debug/ModelTestEnabled";
const char* const EncipheredFileKey = "/EncipheredFileKey";
const char* const EncipheredFileLegacyKey = "/EncipheredFileLegacyKey";
const char* const EncipheredFileIV = "/EncipheredFileIV";
const char* const ColourRed = "ColourRed";
const char* const ColourGreen = "ColourGreen";
const char* const ColourBlue = "ColourBlue";
const char* const ColourAlpha = "ColourAlpha";
const char* const Results = "results";
const char* const Spline = "Spline";
const char* const CameraModel = "CameraModel";
}  // namespace SettingsKeys

namespace {

// upgradeStore() stamps this number into older stores. The upgrade steps have their own limits:
// one runs up to version 1, the other up to version 2.
constexpr uint32_t kCurrentSettingsVersion = 5;

// Built-in defaults of the enciphered file's secrets; a site may replace them in the settings.
const char kDefaultKey256[] = "88bab6868f111d58d72b37cb710aac45a6916e5e56e0c9cb2e7069e9e3516815";
// Two digits make a byte, so these 32 digits give the 16 bytes that encipheredFileKey() demands
// for versions below 2.
const char kDefaultKey128[] = "338ef444f7075dfaad8ff5c28bc3e16a";
const char kDefaultIV[] = "5bfc70fd191adbaf347c194402c105c5";

// Held while a store object is being constructed.
std::recursive_mutex& constructionMutex()
{
    static std::recursive_mutex m;
    return m;
}

// One store object and one override table serve every thread; this guards both.
std::recursive_mutex& accessMutex()
{
    static std::recursive_mutex m;
    return m;
}

std::map<QString, QVariant>& overrides()
{
    static std::map<QString, QVariant> table;
    return table;
}

std::atomic<bool> g_upgradeStarted{false};

// Hexadecimal text of exactly `bytes` bytes, else an empty array.
QByteArray decodeHex(const QVariant& v, int bytes)
{
    if (!v.canConvert<QString>()) return QByteArray();
    const QByteArray text = v.toString().trimmed().toLatin1();
    if (text.size() != 2 * bytes) return QByteArray();
    // QByteArray::fromHex() skips characters that are not hexadecimal digits, so a mistyped one
    // would yield a shorter key instead of a refusal.
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return QByteArray();
    return QByteArray::fromHex(text);
}

// Serves overrides: one that is no number counts as 0, whereas deviceSetting() gives -1 for an
// unreadable stored value.
int32_t toInt32(const QVariant& v)
{
    bool ok = false;
    const int value = v.toInt(&ok);
    return ok ? value : 0;
}

}  // namespace

QString Settings::vendorDomain()
{
    return QStringLiteral("quenlar.com");
}

std::shared_ptr<QSettings> Settings::createStore(Scope scope)
{
    std::lock_guard<std::recursive_mutex> lock(constructionMutex());
    // instance() builds its store once, so the application name, the organisation and the product
    // id must be set before its first call; later changes do not move the store.
    QString application = QCoreApplication::applicationName();
    const QString organisation = QCoreApplication::organizationName();
    // With no organisation set, "python" names the interpreter and not the host program; clearing
    // it lets the product's display name take its place.
    if (application == QLatin1String("python") && organisation.isEmpty()) application.clear();
    const QString org = firstNonEmpty(organisation, vendorDomain());
    const QString app = firstNonEmpty(application, productDisplayNameWithMajorVersion());
    return std::make_shared<QSettings>(QSettings::NativeFormat,
                                       scope == UserScope ? QSettings::UserScope : QSettings::SystemScope, org,
                                       app);
}

QSettings* Settings::instance()
{
    static const std::shared_ptr<QSettings> store = createStore(UserScope);
    // exchange() returns the former value, so exactly one call, the first, goes on to the upgrade.
    if (g_upgradeStarted.exchange(true)) return store.get();
    upgradeStore(*store);
    return store.get();
}

// A missing or unreadable version counts as 0, the oldest, so both upgrade steps apply to such a
// store.
uint32_t Settings::settingsVersion(QSettings& store)
{
    std::lock_guard<std::recursive_mutex> lock(accessMutex());
    bool ok = false;
    const uint32_t v = store.value(SettingsKeys::SettingsVersion, 0u).toUInt(&ok);
    return ok ? v : 0u;
}

void Settings::upgradeLoggingKey(QSettings& store)
{
    std::lock_guard<std::recursive_mutex> lock(accessMutex());
    if (settingsVersion(store) > 1) return;
    // Without the old key there is nothing to carry over, and an existing LoggingEnabled stays as
    // it is.
    if (!store.contains(SettingsKeys::EnableErrorLogging)) return;
    const bool enabled = store.value(SettingsKeys::EnableErrorLogging, true).toBool();
    // Logging is on by default and default values are removed here, so an old true leaves no key
    // behind, while an old false is stored under the new name.
    setBool(store, SettingsKeys::LoggingEnabled, enabled, loggingEnabledByDefault(), true, false);
    store.remove(SettingsKeys::EnableErrorLogging);
}

void Settings::upgradeErrorLogFile(QSettings& store)
{
    std::lock_guard<std::recursive_mutex> lock(accessMutex());
    if (settingsVersion(store) > 2) return;
    const QString file = store.value(SettingsKeys::ErrorLogFile, defaultLogFilePath()).toString();
    // These texts are truth values where a path belongs and would be used as file names; once the
    // key is gone, errorLogFile() falls back to the default path.
    if (file == QLatin1String("true") || file == QLatin1String("false")) store.remove(SettingsKeys::ErrorLogFile);
}

void Settings::upgradeStore(QSettings& store)
{
    std::lock_guard<std::recursive_mutex> lock(accessMutex());
    // Both steps check the stored version, so it is raised only after them; raised first, it would
    // make them return without doing anything.
    upgradeLoggingKey(store);
    upgradeErrorLogFile(store);
    // A store written by a newer library keeps its version: lowering it would make that library
    // re-run upgrades over a layout it already owns.
    if (settingsVersion(store) < kCurrentSettingsVersion)
        store.setValue(SettingsKeys::SettingsVersion, kCurrentSettingsVersion);
    store.sync();
}

// Gives each setting one spelling for the override table. With group "A" open, "ColourRed" becomes
// "/A/ColourRed"; with no group it becomes "/ColourRed".
QString Settings::absoluteKey(const QString& key)
{
    if (key.startsWith(QLatin1Char('/'))) return key;
    QSettings* store = instance();
    std::lock_guard<std::recursive_mutex> lock(accessMutex());
    QString group = store->group();
    if (!group.isEmpty()) group.prepend(QLatin1Char('/'));
    return group + QLatin1Char('/') + key;
}

QVariant Settings::value(const QString& key, const QVariant& defaultValue, bool useOverride)
{
    const QString absolute = absoluteKey(key);
    QSettings* store = instance();
    std::lock_guard<std::recursive_mutex> lock(accessMutex());
    if (useOverride) {
        auto it = overrides().find(absolute);
        if (it != overrides().end()) return it->second;
    }
    // The store gets the key as passed in, because QSettings adds its current group by itself.
    return store->value(key, defaultValue);
}

void Settings::setBool(QSettings& store, const QString& key, bool value, bool defaultValue, bool removeWhenDefault,
                       bool temporary)
{
    std::lock_guard<std::recursive_mutex> lock(accessMutex());
    if (value == defaultValue && removeWhenDefault) {
        store.remove(key);
        return;
    }
    if (temporary) {
        // Lives only in this process: the store is not touched, and clearOverrides() brings its
        // value back.
        overrides()[absoluteKey(key)] = value;
        return;
    }
    // A default value is not written for a key the store lacks, so the setting keeps following the
    // default. A key already present must be overwritten, or its old value would remain.
    if (value != defaultValue || store.contains(key)) store.setValue(key, value);
}

void Settings::setBool(const QString& key, bool value, bool defaultValue, bool removeWhenDefault, bool temporary)
{
    setBool(*instance(), key, value, defaultValue, removeWhenDefault, temporary);
}

void Settings::setOverride(const QString& key, const QVariant& value)
{
    // Resolved against the group open at this moment; a relative key asked for later from another
    // group will not find this entry.
    const QString absolute = absoluteKey(key);
    std::lock_guard<std::recursive_mutex> lock(accessMutex());
    overrides()[absolute] = value;
}

void Settings::clearOverrides()
{
    std::lock_guard<std::recursive_mutex> lock(accessMutex());
    overrides().clear();
}

uint32_t Settings::settingsVersion()
{
    return settingsVersion(*instance());
}

bool Settings::verboseLogging()
{
    return value(SettingsKeys::EnableVerboseLogging, false, true).toBool();
}

bool Settings::allowUnsupportedGPUDevices()
{
    return value(SettingsKeys::AllowUnsupportedGPUDevices, false, true).toBool();
}

bool Settings::disableGPUOptimizations()
{
    return value(SettingsKeys::DisableGPUOptimizations, false, true).toBool();
}

// Looks at the override first and then at the store; a missing or unreadable stored number gives
// -1.
static int32_t deviceSetting(const char* key)
{
    const QString absolute = Settings::absoluteKey(key);
    {
        Settings::instance();  // the store is upgraded before any answer, overridden or not
        std::lock_guard<std::recursive_mutex> lock(accessMutex());
        auto it = overrides().find(absolute);
        if (it != overrides().end()) return toInt32(it->second);
    }
    // The override table has just been searched, so it is left out here.
    const QVariant stored = Settings::value(key, -1, false);
    bool ok = false;
    const int v = stored.toInt(&ok);
    return ok ? v : -1;
}

int32_t Settings::gpuDeviceID()
{
    return deviceSetting(SettingsKeys::GPUDeviceID);
}

int32_t Settings::gpuPlatformID()
{
    return deviceSetting(SettingsKeys::GPUPlatformID);
}

QString Settings::fileCacheFolder(bool storedOnly)
{
    const QString folder = value(SettingsKeys::FileCacheFolder, temporaryFolder(), !storedOnly).toString();
    // The default passed to value() covers only an absent key; an entry that is present but empty
    // is caught here.
    return folder.isEmpty() ? temporaryFolder() : folder;
}

QString Settings::errorLogFile()
{
    return value(SettingsKeys::ErrorLogFile, defaultLogFilePath(), true).toString();
}

QString Settings::temporaryFolder()
{
    // rootPath() already ends in a slash, so on Linux this gives /var/tmp/FenTemp.
    return QDir::rootPath() + QStringLiteral("var/tmp/") + QStringLiteral("FenTemp");
}

void Settings::setAllowUnsupportedGPUDevices(bool value, bool temporary)
{
    // Defaults are not removed here, so false replaces a stored true and writes nothing when the
    // key is absent.
    setBool(SettingsKeys::AllowUnsupportedGPUDevices, value, false, false, temporary);
}

// Gives the built-in key whatever the store or the overrides hold.
QByteArray Settings::defaultEncipheredFileKey(uint64_t formatVersion)
{
    return QByteArray::fromHex(formatVersion >= 2 ? kDefaultKey256 : kDefaultKey128);
}

QByteArray Settings::defaultEncipheredFileIV()
{
    return QByteArray::fromHex(kDefaultIV);
}

QByteArray Settings::encipheredFileKey(uint64_t formatVersion)
{
    // The format version picks both the setting and the length it must have: 64 digits from
    // version 2 on, 32 below. Unusable text gives an empty array and not the built-in key, so
    // prepareCipher() refuses the file.
    if (formatVersion >= 2)
        return decodeHex(value(SettingsKeys::EncipheredFileKey, QString::fromLatin1(kDefaultKey256), true), 32);
    return decodeHex(value(SettingsKeys::EncipheredFileLegacyKey, QString::fromLatin1(kDefaultKey128), true), 16);
}

// One start value serves all format versions; its 16 bytes are one AES block, whatever the key
// size.
QByteArray Settings::encipheredFileIV()
{
    return decodeHex(value(SettingsKeys::EncipheredFileIV, QString::fromLatin1(kDefaultIV), true), 16);
}

}  // namespace Vnt
