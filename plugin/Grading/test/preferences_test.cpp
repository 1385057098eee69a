// The grading preferences and their file: defaults, changes with their notifications, the window's
// controls through queued events, values out of range in the file, and nothing lost without a
// normal termination.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "appkit/AppKitScript.h"
#include "foundation/notification.h"
#include "foundation/property_list.h"
#include "foundation/run_loop.h"
#include "grading/CGRPreferences.h"
#include "grading_test_support.h"

namespace {

// Exercises the grading preferences against a settings file in a folder named after the running
// test. SetUp points XDG_CONFIG_HOME there before anything is loaded, and an observer gathers the
// key of each change notification in posted. reload stands for a restart: the defaults store is
// reloaded first and the preferences controller after it, so a lookup that follows shows what the
// file held. The controller, notification centre and run loop are shared by the whole process, so
// TearDown puts them back.
class PreferencesTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = std::filesystem::path(gradingtest::tempDir()) /
                 ("prefs-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // A file left by an earlier run would break the check that nothing is written for
        // defaults, so the folder starts empty.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
        appkit::script::reset();
        fnd::RunLoop::main().useManualClock(10);
        token = fnd::NotificationCenter::defaultCenter().addObserverForName(
            kCGRPreferencesChangedNotification, nullptr, [this](const fnd::Notification& n) {
                // A notification without a key is recorded as an empty string, so it still counts
                // in the size checks.
                auto it = n.userInfo.find("key");
                posted.push_back(it == n.userInfo.end() ? "" : it->second.stringValue());
            });
        reload();
    }
    void TearDown() override {
        // The observer captures this, so it has to go before the fixture is destroyed.
        fnd::NotificationCenter::defaultCenter().removeObserverToken(token);
        prefs().hide();
        appkit::script::reset();
        fnd::RunLoop::main().useRealClock();
    }
    static ComQuenlarFxCGRPreferences& prefs() { return ComQuenlarFxCGRPreferences::sharedPreferencesController(); }
    // A new process reading the file.
    static void reload() {
        ComQuenlarFxCGRUserDefaults::reloadForTesting();
        prefs().reloadForTesting();
    }
    fnd::Value value(const std::string& key) { return prefs().valueForKey(&key); }
    std::string file() const { return ComQuenlarFxCGRUserDefaults::userDefaultsPresetsFilePath(); }

    std::filesystem::path folder;
    fnd::ObserverToken token{};
    std::vector<std::string> posted;
};

TEST_F(PreferencesTest, DefaultsAndChangesSurviveWithoutANormalTermination) {
    EXPECT_EQ(value("colorCubeResolution").integerValue(), 64);
    EXPECT_FALSE(value("extendedColorRange").boolValue());
    // An unknown key gives a null value, not a default of some other type.
    EXPECT_TRUE(value("bogus").isNull());
    EXPECT_FALSE(std::filesystem::exists(file()));  // nothing stored, nothing written

    prefs().setValueForKey(fnd::Value(32), "colorCubeResolution");
    EXPECT_EQ(posted, (std::vector<std::string>{"colorCubeResolution"}));
    // The file is written at once, in binary form, so a host that ends abruptly keeps it.
    ASSERT_TRUE(std::filesystem::exists(file()));
    fnd::PropertyListFormat format;
    auto stored = fnd::readPropertyListFile(file(), &format);
    ASSERT_TRUE(stored);
    EXPECT_EQ(format, fnd::PropertyListFormat::Binary);
    // After the reload the 32 can only come from the file, since the default is 64.
    reload();
    EXPECT_EQ(value("colorCubeResolution").integerValue(), 32);
}

TEST_F(PreferencesTest, ValuesOutOfRangeInTheFileKeepTheDefault) {
    // One value is too large, one too small, one is not whole and one is a string, even though its
    // text is the default. The 7 stored beside them is no boolean and must read as false, not as
    // true for being nonzero.
    for (const auto& bad : {fnd::Value(100000), fnd::Value(1), fnd::Value(2.5), fnd::Value("64")}) {
        fnd::writePropertyListFile(
            fnd::Value(fnd::Dictionary{{"preferences", fnd::Value(fnd::Dictionary{{"colorCubeResolution", bad},
                                                                                 {"extendedColorRange", fnd::Value(7)}})}}),
            file(), fnd::PropertyListFormat::Binary);
        reload();
        EXPECT_EQ(value("colorCubeResolution").integerValue(), 64) << bad.description();
        EXPECT_FALSE(value("extendedColorRange").boolValue());
    }
    // A damaged file is kept aside rather than overwritten by the next change.
    std::ofstream(file()) << "not a property list";
    // Loading is what moves the unreadable file to the .corrupt name; no preference has to be
    // changed first.
    reload();
    EXPECT_EQ(value("colorCubeResolution").integerValue(), 64);
    EXPECT_TRUE(std::filesystem::exists(file() + ".corrupt"));
}

TEST_F(PreferencesTest, TheWindowsControlsEditThePreferences) {
    prefs().show();
    ASSERT_TRUE(prefs().isVisible());
    EXPECT_FALSE(prefs().resetButton()->isEnabled());
    NSPopUpButton* popup = prefs().colorCubeResolutionPopup_;
    // Choosing the resolution in force posts nothing; another one posts once.
    popup->selectItemWithTag(64);
    // The action is called directly with 64 selected, which equals the current value, so posted
    // stays empty and the later count of one belongs to the change to 128.
    prefs().colorCubeResolutionAction();
    EXPECT_TRUE(posted.empty());
    appkit::script::click(popup, {10, 10});
    // The release is queued over item 3 of the open menu; both events are handled when the script
    // runs.
    appkit::script::mouseAtScreen(NSEventTypeLeftMouseUp, appkit::script::popUpItemLocation(popup, 3));
    appkit::script::run();
    EXPECT_EQ(value("colorCubeResolution").integerValue(), 128);
    EXPECT_EQ(posted.size(), 1u);
    appkit::script::click(prefs().extendedColorRangeButton_, {5, 5});
    appkit::script::run();
    EXPECT_TRUE(value("extendedColorRange").boolValue());
    EXPECT_TRUE(prefs().resetButton()->isEnabled());

    posted.clear();
    appkit::script::click(prefs().resetButton(), {10, 10});
    appkit::script::run();
    // Both preferences were changed above, so the reset posts once for each key, in this order.
    EXPECT_EQ(posted, (std::vector<std::string>{"colorCubeResolution", "extendedColorRange"}));
    EXPECT_TRUE(prefs().checkIsDefault());
    EXPECT_FALSE(prefs().resetButton()->isEnabled());
    const std::string entry = "preferences";
    // A reset removes the stored values instead of writing the defaults out, which leaves an empty
    // dictionary under the entry.
    EXPECT_TRUE(ComQuenlarFxCGRUserDefaults::defaultsForKey(&entry).dictionary()->empty());
    EXPECT_FALSE(ComQuenlarFxCGRPreferences::init());
}

}  // namespace
