// The library's persistent options: one per-user QSettings store (native format), upgraded once per
// process to layout version 5, read through typed getters. A process-wide override table changes a
// setting for the rest of the process without storing it; the getters consult it before the store.
#pragma once

#include <cstdint>
#include <memory>

#include <QByteArray>
#include <QSettings>
#include <QString>
#include <QVariant>

namespace Vnt {

namespace SettingsKeys {
extern const char* const RelativeOutputDirectory;
extern const char* const AbsoluteOutputDirectory;
extern const char* const FileCacheFolder;
extern const char* const EnableErrorLogging;
extern const char* const LoggingEnabled;
extern const char* const ErrorLogFile;
extern const char* const EnableCLTracker;
extern const char* const EnableCLRemover;
extern const char* const EnableCLImageProc;
extern const char* const DisableFBOs;
extern const char* const GPUDeviceID;
extern const char* const GPUPlatformID;
extern const char* const DebugUseProjectsCache;
extern const char* const DebugLogMemoryUsage;
extern const char* const SettingsVersion;
extern const char* const CacheOriginalClip;
extern const char* const OutputMatteClips;
extern const char* const PluginAutosaveDir;
extern const char* const AutoRecoverFile;
extern const char* const AutosaveEnabled;
extern const char* const AutosaveInterval;
extern const char* const AutosaveBackupCount;
extern const char* const MaxDisplayCacheSize;
extern const char* const MaxRemoveCacheSizesCL;
extern const char* const MaxRemoveCacheSizesGL;
extern const char* const GLCLInteropEnabled;
extern const char* const AllowUnsupportedGPUDevices;
extern const char* const DisableGPUOptimizations;
extern const char* const EnableVerboseLogging;
extern const char* const DisplayMstPath;
extern const char* const DebugDockWindowAnimation;
extern const char* const DebugModelTestEnabled;
// The enciphered file's keys and chaining start value, as hexadecimal text.
extern const char* const EncipheredFileKey;        // 32 bytes, format version 2 and later
extern const char* const EncipheredFileLegacyKey;  // 16 bytes, format versions 0 and 1
extern const char* const EncipheredFileIV;         // 16 bytes
// Names the library declares without using them.
extern const char* const ColourRed;
extern const char* const ColourGreen;
extern const char* const ColourBlue;
extern const char* const ColourAlpha;
extern const char* const Results;
extern const char* const Spline;
extern const char* const CameraModel;
}  // namespace SettingsKeys

class Settings {
public:
    enum Scope { UserScope, SystemScope };

    // The process-wide store; the first call in the process also runs the upgrade.
    static QSettings* instance();
    static std::shared_ptr<QSettings> createStore(Scope scope);
    // The upgrade steps run by the first call of instance(), on the given store.
    static void upgradeStore(QSettings& store);
    static void upgradeLoggingKey(QSettings& store);
    static void upgradeErrorLogFile(QSettings& store);

    static QString absoluteKey(const QString& key);
    static QVariant value(const QString& key, const QVariant& defaultValue, bool useOverride);
    static void setBool(const QString& key, bool value, bool defaultValue, bool removeWhenDefault, bool temporary);
    static void setOverride(const QString& key, const QVariant& value);
    // Empties the override table; for tests and hosts that restart their session.
    static void clearOverrides();

    static uint32_t settingsVersion();
    static bool verboseLogging();
    static bool allowUnsupportedGPUDevices();
    static bool disableGPUOptimizations();
    static int32_t gpuDeviceID();
    static int32_t gpuPlatformID();
    static QString fileCacheFolder(bool storedOnly);
    static QString errorLogFile();
    static QString temporaryFolder();
    static void setAllowUnsupportedGPUDevices(bool value, bool temporary);

    // The enciphered file's key for the given format version and its chaining start value. An empty
    // array when the setting does not hold hexadecimal text of the right length.
    static QByteArray encipheredFileKey(uint64_t formatVersion);
    static QByteArray encipheredFileIV();
    static QByteArray defaultEncipheredFileKey(uint64_t formatVersion);
    static QByteArray defaultEncipheredFileIV();

    // The vendor's domain: the store's organisation when the host application names none.
    static QString vendorDomain();

private:
    static uint32_t settingsVersion(QSettings& store);
    static void setBool(QSettings& store, const QString& key, bool value, bool defaultValue,
                        bool removeWhenDefault, bool temporary);
};

}  // namespace Vnt
