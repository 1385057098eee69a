// The adjustment and stack preset stores in the grading preferences file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "foundation/property_list.h"
#include "grading/CGRLiftGammaGainEffect.h"
#include "grading/CGRPreferences.h"
#include "grading/CGRPresetStores.h"
#include "grading_test_support.h"

namespace {

// Checks the two preset stores that share the grading preferences file: adjustment presets kept
// per effect class, and stack presets kept per category. The stores are used through static calls,
// so SetUp isolates a test by pointing XDG_CONFIG_HOME at an empty folder and then reloading the
// defaults. The steps within a test build on each other, and their order matters.
class PresetStoresTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = std::filesystem::path(gradingtest::tempDir()) /
                 ("stores-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
        ComQuenlarFxCGRUserDefaults::reloadForTesting();
    }
    std::filesystem::path folder;
    const std::string lgg = "ComQuenlarFxCGRLiftGammaGainEffect";
};

TEST_F(PresetStoresTest, AdjustmentPresetsPerClass) {
    // A class with no presets yet gives no dictionary at all, which differs from an empty one.
    EXPECT_FALSE(ComQuenlarFxCGREffectPresets::presetsForEffectClass(&lgg));
    const std::string notAnAdjustment = "ComQuenlarFxCGRCurve", bogus = "Nope";
    EXPECT_FALSE(ComQuenlarFxCGREffectPresets::presetsForEffectClass(&notAnAdjustment));
    // A name that is no adjustment class is refused on writing as well as on reading.
    EXPECT_FALSE(ComQuenlarFxCGREffectPresets::setPreset(fnd::Value(1), &bogus, &bogus));

    const fnd::Value record = ComQuenlarFxCGRLiftGammaGainEffect::init()->getPreset();
    const std::string warm = "Warm", cool = "Cool";
    ASSERT_TRUE(ComQuenlarFxCGREffectPresets::setPreset(record, &warm, &lgg));
    ASSERT_TRUE(ComQuenlarFxCGREffectPresets::setPreset(record, &cool, &lgg));
    ASSERT_TRUE(ComQuenlarFxCGREffectPresets::setPreset(fnd::Value(), &cool, &lgg));  // a null record deletes
    auto presets = ComQuenlarFxCGREffectPresets::presetsForEffectClass(&lgg);
    ASSERT_TRUE(presets);
    // Warm and Cool were stored and Cool deleted again, so one preset remains.
    EXPECT_EQ(presets->size(), 1u);
    EXPECT_TRUE(ComQuenlarFxCGREffect::effectFromPreset(presets->at(warm)));
    // On disk at once: another process sees the preset.
    ComQuenlarFxCGRUserDefaults::reloadForTesting();
    EXPECT_EQ(ComQuenlarFxCGREffectPresets::presetsForEffectClass(&lgg)->size(), 1u);
    // Cool is already gone, and this store reports a missing preset as a failure. The stack store
    // below reports success in the same case.
    EXPECT_FALSE(ComQuenlarFxCGREffectPresets::deletePresetWithName(&cool, &lgg));
    EXPECT_TRUE(ComQuenlarFxCGREffectPresets::deletePresetWithName(&warm, &lgg));
    // The class keeps its entry after its last preset is deleted, so the first call has something
    // to remove and the second does not.
    EXPECT_TRUE(ComQuenlarFxCGREffectPresets::deletePresetsForEffectClass(&lgg));
    EXPECT_FALSE(ComQuenlarFxCGREffectPresets::deletePresetsForEffectClass(&lgg));
}

TEST_F(PresetStoresTest, StackPresetCategories) {
    const std::string looks = "Looks", night = "Night", preset = "Blue hour";
    // Three arbitrary bytes are enough, because the store keeps the record without decoding it.
    const fnd::Value record(fnd::Dictionary{{"archiveData", fnd::Value(fnd::Data{1, 2, 3})}, {"archiveVersion", fnd::Value(1)}});
    ASSERT_TRUE(ComQuenlarFxCGRStackPresets::setPreset(record, &preset, &night));  // makes the category
    EXPECT_TRUE(ComQuenlarFxCGRStackPresets::addCategory(&looks));
    EXPECT_FALSE(ComQuenlarFxCGRStackPresets::addCategory(&looks));
    EXPECT_FALSE(ComQuenlarFxCGRStackPresets::changeCategoryName(&looks, &night));  // the new name exists
    EXPECT_EQ(ComQuenlarFxCGRStackPresets::presetsForCategory(&night)->size(), 1u);
    const std::string dusk = "Dusk";
    EXPECT_TRUE(ComQuenlarFxCGRStackPresets::changeCategoryName(&night, &dusk));
    // Renaming moves the presets along unchanged, and the old name stops resolving.
    EXPECT_EQ(ComQuenlarFxCGRStackPresets::presetForName(&preset, &dusk), record);
    EXPECT_FALSE(ComQuenlarFxCGRStackPresets::presetsForCategory(&night));
    EXPECT_TRUE(ComQuenlarFxCGRStackPresets::deletePresetWithName(&looks, &dusk));  // absent: still success
    EXPECT_TRUE(ComQuenlarFxCGRStackPresets::deletePresetWithName(&preset, &dusk));
    // Emptying a category does not remove it: the result is an empty dictionary until
    // deleteCategory is called.
    EXPECT_TRUE(ComQuenlarFxCGRStackPresets::presetsForCategory(&dusk)->empty());
    EXPECT_TRUE(ComQuenlarFxCGRStackPresets::deleteCategory(&dusk));
    // Looks holds no preset of this name, so a null record has nothing to delete and the call
    // fails. The category itself stays, as the next check shows.
    EXPECT_FALSE(ComQuenlarFxCGRStackPresets::setPreset(fnd::Value(), &preset, &looks));
    auto names = ComQuenlarFxCGRStackPresets::presetCategoryNames();
    EXPECT_EQ(names, (std::vector<std::string>{"Looks"}));
}

}  // namespace
