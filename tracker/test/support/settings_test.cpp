// The settings store on a temporary config folder: upgrade, overrides, typed getters.
#include <cstdio>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "support/ProductId.h"
#include "support/Settings.h"
#include "testing/temp_home.h"

namespace {

using Vnt::Settings;

// Overrides and the object behind Settings::instance() outlive a single test, so both are cleared
// before and after each case. Without this, a value left by one test would be read by the next.
class SettingsStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Not forced, so an id that is already in place stays.
        Vnt::setProductId(Vnt::defaultProductId(), false);
        Settings::clearOverrides();
        Settings::instance()->clear();
    }
    void TearDown() override
    {
        Settings::clearOverrides();
        Settings::instance()->clear();
        // Writes the removals to the backing file now instead of leaving them to Qt's delayed
        // write.
        Settings::instance()->sync();
    }
    // Flattens the store so one comparison covers every key. Values go through toString(), so a
    // version stored as the number 5 equals the text "5".
    static std::map<QString, QString> contents(QSettings& store)
    {
        std::map<QString, QString> m;
        for (const QString& k : store.allKeys()) m[k] = store.value(k).toString();
        return m;
    }
};

// Versions below 3 have their old logging key converted, while a store already at version 3 gets
// only the new version number. A version that is not a number is treated like an old one.
TEST_F(SettingsStore, UpgradeStepsFromEachVersion)
{
    using Map = std::map<QString, QString>;
    // The after map is the complete expected content, so a key that must disappear is checked by
    // its absence. From version 1, EnableErrorLogging "false" becomes LoggingEnabled "false", but
    // "true" leaves no key behind. From version 2, ErrorLogFile is dropped for "false" and kept
    // for "False", so the match is case-sensitive.
    const struct {
        const char* what;
        Map before;
        Map after;
    } cases[] = {
        {"empty", {}, {{"_SettingsVersion", "5"}}},
        {"logging off", {{"_SettingsVersion", "1"}, {"EnableErrorLogging", "false"}},
         {{"_SettingsVersion", "5"}, {"LoggingEnabled", "false"}}},
        {"logging on", {{"_SettingsVersion", "1"}, {"EnableErrorLogging", "true"}}, {{"_SettingsVersion", "5"}}},
        {"log file false", {{"_SettingsVersion", "2"}, {"ErrorLogFile", "false"}}, {{"_SettingsVersion", "5"}}},
        {"log file False", {{"_SettingsVersion", "2"}, {"ErrorLogFile", "False"}},
         {{"_SettingsVersion", "5"}, {"ErrorLogFile", "False"}}},
        {"log file path", {{"_SettingsVersion", "0"}, {"ErrorLogFile", "/x/y.log"}},
         {{"_SettingsVersion", "5"}, {"ErrorLogFile", "/x/y.log"}}},
        {"version 3 keeps old key", {{"_SettingsVersion", "3"}, {"EnableErrorLogging", "false"}},
         {{"_SettingsVersion", "5"}, {"EnableErrorLogging", "false"}}},
        // A newer library's store is not downgraded.
        {"newer", {{"_SettingsVersion", "7"}}, {{"_SettingsVersion", "7"}}},
        {"hostile version", {{"_SettingsVersion", "seven"}, {"EnableErrorLogging", "false"}},
         {{"_SettingsVersion", "5"}, {"LoggingEnabled", "false"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto store = Settings::createStore(Settings::UserScope);
        // The rows share one backing store, so leftovers of the previous row would break the exact
        // comparison below.
        store->clear();
        for (const auto& [k, v] : c.before) store->setValue(k, v);
        Settings::upgradeStore(*store);
        EXPECT_EQ(contents(*store), c.after);
    }
}

// Reads the file with Python's configparser instead of QSettings, so a mistake shared by Qt's
// writer and reader cannot hide.
TEST_F(SettingsStore, EmptyStoreFileHoldsOnlyTheVersionForAnIndependentReader)
{
    auto store = Settings::createStore(Settings::UserScope);
    store->clear();
    Settings::upgradeStore(*store);
    // The Python process sees only what is on disk, so the store must be flushed before the
    // command runs.
    store->sync();
    const std::string path = store->fileName().toStdString();
    EXPECT_EQ(path, vexatest::temporaryHome() + "/config/quenlar.com/Vexa Core SDK 3.conf");
    // configparser lowercases keys by default; setting optionxform to str keeps _SettingsVersion
    // as written. The path contains spaces, hence the single quotes around it. Entries are joined
    // with ';', so a second key would show up in the one line that is read.
    const std::string command =
        "python3 -c \"import configparser,sys; c=configparser.ConfigParser(); c.optionxform=str; "
        "c.read(sys.argv[1]); print(';'.join(s+'.'+k+'='+v for s in c.sections() for k,v in c[s].items()))\" '" +
        path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[512] = {};
    // A null result means the command printed nothing, as when python3 cannot be started. A file
    // without sections would still give an empty line.
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
    pclose(pipe);
    // QSettings puts keys that have no group under the General section of an INI file.
    EXPECT_STREQ(line, "General._SettingsVersion=5\n");
}

// A key with a leading slash comes back unchanged; one without it is prefixed with the group open
// on the shared instance.
TEST_F(SettingsStore, AbsoluteKeysFollowTheCurrentGroup)
{
    EXPECT_EQ(Settings::absoluteKey("GPUDeviceID"), "/GPUDeviceID");
    EXPECT_EQ(Settings::absoluteKey("/GPUDeviceID"), "/GPUDeviceID");
    Settings::instance()->beginGroup("A/B");
    EXPECT_EQ(Settings::absoluteKey("GPUDeviceID"), "/A/B/GPUDeviceID");
    // The group is state of the shared instance, so leaving it open would shift relative keys in
    // later code under A/B.
    Settings::instance()->endGroup();
}

// Lookup order is override, then store, then -1 when neither has a value.
TEST_F(SettingsStore, DeviceIdentifiersPreferTheOverrideTable)
{
    EXPECT_EQ(Settings::gpuDeviceID(), -1);
    Settings::instance()->setValue("/GPUDeviceID", 3);
    EXPECT_EQ(Settings::gpuDeviceID(), 3);
    Settings::setOverride("/GPUDeviceID", 2);
    EXPECT_EQ(Settings::gpuDeviceID(), 2);
    // Written without the slash, this still replaces the override set above, so both spellings
    // name one entry. Text that is not a number reads as 0 from an override, whereas the store's
    // bad values below read as -1.
    Settings::setOverride("GPUDeviceID", QStringLiteral("abc"));
    EXPECT_EQ(Settings::gpuDeviceID(), 0);
    EXPECT_EQ(Settings::instance()->value("/GPUDeviceID").toInt(), 3);  // the store is untouched

    // Values a hand-edited file can hold read as the automatic choice.
    Settings::instance()->setValue("/GPUPlatformID", QStringLiteral("not a number"));
    EXPECT_EQ(Settings::gpuPlatformID(), -1);
    // Twenty digits exceed even a 64-bit integer, so this covers overflow as well as plain text.
    Settings::instance()->setValue("/GPUPlatformID", QStringLiteral("99999999999999999999"));
    EXPECT_EQ(Settings::gpuPlatformID(), -1);
}

TEST_F(SettingsStore, TemporaryBooleansStayOutOfTheStore)
{
    EXPECT_FALSE(Settings::allowUnsupportedGPUDevices());
    // The second argument makes the setting temporary: the getter sees it, yet no key is written.
    Settings::setAllowUnsupportedGPUDevices(true, true);
    EXPECT_TRUE(Settings::allowUnsupportedGPUDevices());
    EXPECT_FALSE(Settings::instance()->contains("/AllowUnsupportedGPUDevices"));
    Settings::setAllowUnsupportedGPUDevices(false, true);
    EXPECT_FALSE(Settings::allowUnsupportedGPUDevices());
    EXPECT_FALSE(Settings::instance()->contains("/AllowUnsupportedGPUDevices"));

    // Equal to the default and not asked to remove: written only over a present key.
    Settings::setBool("/DisableGPUOptimizations", false, false, false, false);
    EXPECT_FALSE(Settings::instance()->contains("/DisableGPUOptimizations"));
    Settings::instance()->setValue("/DisableGPUOptimizations", true);
    EXPECT_TRUE(Settings::disableGPUOptimizations());
    // The key now exists with the value true, so skipping the write would leave the old value in
    // force. It is overwritten with false and stays present.
    Settings::setBool("/DisableGPUOptimizations", false, false, false, false);
    EXPECT_TRUE(Settings::instance()->contains("/DisableGPUOptimizations"));
    EXPECT_FALSE(Settings::disableGPUOptimizations());
    // Here the fourth argument asks for removal at the default. True differs from the default
    // false and is stored; the later call with false deletes the key.
    Settings::setBool("/EnableVerboseLogging", true, false, true, false);
    EXPECT_TRUE(Settings::verboseLogging());
    Settings::setBool("/EnableVerboseLogging", false, false, true, false);
    EXPECT_FALSE(Settings::instance()->contains("/EnableVerboseLogging"));
}

// The cache folder falls back to the temporary folder when its value is absent, empty or not a
// text.
TEST_F(SettingsStore, FoldersAndTheirFallbacks)
{
    EXPECT_EQ(Settings::temporaryFolder(), "/var/tmp/FenTemp");
    EXPECT_EQ(Settings::fileCacheFolder(false), "/var/tmp/FenTemp");
    Settings::instance()->setValue("/FileCacheFolder", QString());
    EXPECT_EQ(Settings::fileCacheFolder(false), "/var/tmp/FenTemp");
    Settings::instance()->setValue("/FileCacheFolder", QStringList{"a", "b"});  // not a text
    EXPECT_EQ(Settings::fileCacheFolder(false), "/var/tmp/FenTemp");
    Settings::setOverride("/FileCacheFolder", QStringLiteral("/elsewhere"));
    EXPECT_EQ(Settings::fileCacheFolder(false), "/elsewhere");
    // Passing true keeps the override out of the result. The stored value is still the two-item
    // list, so the temporary folder is returned.
    EXPECT_EQ(Settings::fileCacheFolder(true), "/var/tmp/FenTemp");
    EXPECT_EQ(Settings::errorLogFile(),
              QString::fromStdString(vexatest::temporaryHome() + "/state/ostrevan.log"));
}

// A host named "python" with no organisation gets the product's own names; a host that sets both
// names keeps them.
TEST_F(SettingsStore, PythonHostWithoutOrganisationFilesUnderTheProductName)
{
    QCoreApplication::setApplicationName("python");
    auto store = Settings::createStore(Settings::UserScope);
    EXPECT_EQ(store->applicationName(), "Vexa Core SDK 3");
    EXPECT_EQ(store->organizationName(), "quenlar.com");
    QCoreApplication::setApplicationName("Host");
    QCoreApplication::setOrganizationName("Studio");
    store = Settings::createStore(Settings::UserScope);
    EXPECT_EQ(store->applicationName(), "Host");
    EXPECT_EQ(store->organizationName(), "Studio");
    // These names are static in QCoreApplication and would otherwise change the store location in
    // later tests.
    QCoreApplication::setApplicationName(QString());
    QCoreApplication::setOrganizationName(QString());
}

// The argument decides the key length: 1 gives 16 bytes and 2 gives 32. The IV has 16 bytes.
TEST_F(SettingsStore, EncipheredFileSecretsComeFromTheSettingsWithBuiltInDefaults)
{
    EXPECT_EQ(Settings::encipheredFileKey(2), Settings::defaultEncipheredFileKey(2));
    EXPECT_EQ(Settings::encipheredFileKey(2).size(), 32);
    EXPECT_EQ(Settings::encipheredFileKey(1).size(), 16);
    EXPECT_EQ(Settings::encipheredFileIV().size(), 16);
    // The stored key is hexadecimal text, two digits to a byte, so 64 times 'a' becomes 32 bytes
    // of 0xAA.
    Settings::instance()->setValue("/EncipheredFileKey", QString(64, QLatin1Char('a')));
    EXPECT_EQ(Settings::encipheredFileKey(3), QByteArray(32, char(0xAA)));
    // One value is too short, one has the right length but no hex digits, and one is valid hex for
    // 33 bytes. Each yields an empty key and not the built-in default, so a bad setting stays
    // noticeable.
    for (const QString& bad : {QString("short"), QString(64, QLatin1Char('g')), QString(66, QLatin1Char('a'))}) {
        Settings::instance()->setValue("/EncipheredFileKey", bad);
        EXPECT_TRUE(Settings::encipheredFileKey(2).isEmpty()) << bad.toStdString();
    }
}

}  // namespace
