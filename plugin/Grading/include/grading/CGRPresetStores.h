// The user's grading presets inside the grading preferences file: named presets per adjustment class,
// and named stack presets sorted into categories. Every change goes through the file's entries, so it
// is on disk at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "foundation/value.h"

// Adjustment classes are named by their class names; a name that is not a registered grading
// adjustment is refused ("effectClass is not sub class of CGREffect").
class ComQuenlarFxCGREffectPresets {
public:
    static fnd::Dictionary presetsItems();
    // {preset name: record}, or none when the class has none (or is refused).
    static std::optional<fnd::Dictionary> presetsForEffectClass(const std::string* effectClass);
    // A null record removes the name.
    static bool setPreset(const fnd::Value& record, const std::string* name, const std::string* effectClass);
    static bool deletePresetsForEffectClass(const std::string* effectClass);
    static bool deletePresetWithName(const std::string* name, const std::string* effectClass);
};

class ComQuenlarFxCGRStackPresets {
public:
    static fnd::Dictionary presets();
    static fnd::Dictionary settings();
    static void setSettings(const fnd::Dictionary& settings);
    static fnd::Dictionary presetCategories();
    static std::vector<std::string> presetCategoryNames();
    // The category's presets (its empty dictionary made when missing); none for no such category.
    static std::optional<fnd::Dictionary> presetsForCategory(const std::string* category);
    static bool addCategory(const std::string* name);
    static bool deleteCategory(const std::string* name);
    static bool changeCategoryName(const std::string* oldName, const std::string* newName);
    static fnd::Value presetForName(const std::string* name, const std::string* category);
    static bool setPreset(const fnd::Value& record, const std::string* name, const std::string* category);
    static bool deletePresetWithName(const std::string* name, const std::string* category);
    static bool deletePresetsForCategory(const std::string* category);
};
