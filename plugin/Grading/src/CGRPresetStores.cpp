/*
 * Stores named presets in the user defaults, each as a record under its name. Adjustment presets
 * lie under "effectPresets", then "items", then the class name; stack presets lie under
 * "stackPresets", then "categories", the category and "presetItems", with "settings" beside the
 * categories. The helpers hand out copies of these nested dictionaries. A change therefore edits
 * the innermost copy, puts it back level by level and stores the whole top entry, and an edit that
 * is not stored has no effect.
 */
#include "grading/CGRPresetStores.h"

#include <memory>

#include "foundation/archive.h"
#include "grading/CGREffect.h"
#include "grading/CGRLog.h"
#include "grading/CGRObject.h"
#include "grading/CGRPreferences.h"

namespace {

const std::string kEffectPresets = "effectPresets";
const std::string kStackPresets = "stackPresets";

// A missing entry and one of the wrong type both read as an empty dictionary.
fnd::Dictionary entry(const std::string& key) {
    const fnd::Value v = ComQuenlarFxCGRUserDefaults::defaultsForKey(&key);
    return v.isDictionary() ? *v.dictionary() : fnd::Dictionary{};
}

void store(const std::string& key, fnd::Dictionary d) {
    ComQuenlarFxCGRUserDefaults::setDefaultsForKey(fnd::Value(std::move(d)), &key);
}

// Returns a copy of the nested dictionary, empty if there is none. Callers that change it must
// assign it back to its parent.
fnd::Dictionary sub(const fnd::Dictionary& d, const std::string& key) {
    auto it = d.find(key);
    return it != d.end() && it->second.isDictionary() ? *it->second.dictionary() : fnd::Dictionary{};
}

// Tells an absent level from an empty one, which sub() cannot, as it returns an empty dictionary
// for both.
bool has(const fnd::Dictionary& d, const std::string& key) {
    auto it = d.find(key);
    return it != d.end() && it->second.isDictionary();
}

// Whether the name is a registered grading adjustment class (the base or one of its subclasses).
bool checkEffectClass(const std::string* cls) {
    if (cls == nullptr) {
        CGR_LOG("effectClass = nil");
        return false;
    }
    // Has to come before the lookups below, which depend on the classes being registered.
    cgr::ensureGradingClassesRegistered();
    if (cls->empty()) {
        CGR_LOG("class name = nil");
        return false;
    }
    // An object is made only to test its type and is discarded on return. The name must be in the
    // grading set and the object must really be an adjustment, so another grading class is
    // refused.
    auto made = fnd::ClassRegistry::shared().make(*cls);
    if (!cgr::gradingClasses().count(*cls) || !std::dynamic_pointer_cast<ComQuenlarFxCGREffect>(made)) {
        CGR_LOG("effectClass is not sub class of CGREffect");
        return false;
    }
    return true;
}

// The stack-presets dictionary with its levels made when missing (stored at once).
fnd::Dictionary stackPresets() {
    fnd::Dictionary p = entry(kStackPresets);
    // An entry that is absent or no dictionary counts as changed, even before its levels are
    // examined.
    bool changed = !ComQuenlarFxCGRUserDefaults::defaultsForKey(&kStackPresets).isDictionary();
    for (const char* level : {"settings", "categories"})
        if (!has(p, level)) {
            p[level] = fnd::Value(fnd::Dictionary{});
            changed = true;
        }
    // Stored only when something was repaired, so an ordinary read does not rewrite the file.
    if (changed) store(kStackPresets, p);
    return p;
}

}  // namespace

// ---- adjustment presets ----------------------------------------------------------------------

fnd::Dictionary ComQuenlarFxCGREffectPresets::presetsItems() {
    // Creates and stores an empty "items" level if it is missing, so the first read may write the
    // file.
    fnd::Dictionary p = entry(kEffectPresets);
    if (!has(p, "items")) {
        p["items"] = fnd::Value(fnd::Dictionary{});
        store(kEffectPresets, p);
    }
    return sub(p, "items");
}

// No value means a bad class name or a class that has no entry. A class whose last preset was
// deleted by name still has an entry and gives an empty dictionary.
std::optional<fnd::Dictionary> ComQuenlarFxCGREffectPresets::presetsForEffectClass(const std::string* cls) {
    if (!checkEffectClass(cls)) return std::nullopt;
    const fnd::Dictionary items = presetsItems();
    if (!has(items, *cls)) return std::nullopt;
    return sub(items, *cls);
}

// Adds or replaces a preset; a null record removes it. Removing a name that does not exist still
// returns true, unlike deletePresetWithName.
bool ComQuenlarFxCGREffectPresets::setPreset(const fnd::Value& record, const std::string* name, const std::string* cls) {
    if (!checkEffectClass(cls)) return false;
    if (name == nullptr) {
        CGR_LOG("name = nil");
        return false;
    }
    fnd::Dictionary items = presetsItems();
    fnd::Dictionary presets = sub(items, *cls);
    if (record.isNull()) presets.erase(*name);
    else presets[*name] = record;
    items[*cls] = fnd::Value(std::move(presets));
    // The entry is read again, after presetsItems() may have stored it, so that keys beside
    // "items" are kept.
    fnd::Dictionary p = entry(kEffectPresets);
    p["items"] = fnd::Value(std::move(items));
    store(kEffectPresets, std::move(p));
    return true;
}

bool ComQuenlarFxCGREffectPresets::deletePresetsForEffectClass(const std::string* cls) {
    if (!checkEffectClass(cls)) return false;
    fnd::Dictionary items = presetsItems();
    // erase works on the local copy and returns the number removed, so with 0 the method leaves
    // without storing anything.
    if (items.erase(*cls) == 0) {
        CGR_LOG("preset not found");
        return false;
    }
    fnd::Dictionary p = entry(kEffectPresets);
    p["items"] = fnd::Value(std::move(items));
    store(kEffectPresets, std::move(p));
    return true;
}

// Strict about what is missing: an unknown class entry or preset name is logged and returns false,
// with nothing stored.
bool ComQuenlarFxCGREffectPresets::deletePresetWithName(const std::string* name, const std::string* cls) {
    if (!checkEffectClass(cls)) return false;
    if (name == nullptr) {
        CGR_LOG("name = nil");
        return false;
    }
    fnd::Dictionary items = presetsItems();
    if (!has(items, *cls)) {
        CGR_LOG("class presets not found");
        return false;
    }
    fnd::Dictionary presets = sub(items, *cls);
    if (presets.erase(*name) == 0) {
        CGR_LOG("named preset not found");
        return false;
    }
    items[*cls] = fnd::Value(std::move(presets));
    fnd::Dictionary p = entry(kEffectPresets);
    p["items"] = fnd::Value(std::move(items));
    store(kEffectPresets, std::move(p));
    return true;
}

// ---- stack presets ---------------------------------------------------------------------------

fnd::Dictionary ComQuenlarFxCGRStackPresets::presets() { return stackPresets(); }
fnd::Dictionary ComQuenlarFxCGRStackPresets::settings() { return sub(stackPresets(), "settings"); }

// Replaces the settings as a whole, without merging. The categories survive because the stored
// entry is read first.
void ComQuenlarFxCGRStackPresets::setSettings(const fnd::Dictionary& settings) {
    fnd::Dictionary p = stackPresets();
    p["settings"] = fnd::Value(settings);
    store(kStackPresets, std::move(p));
}

fnd::Dictionary ComQuenlarFxCGRStackPresets::presetCategories() { return sub(stackPresets(), "categories"); }

std::vector<std::string> ComQuenlarFxCGRStackPresets::presetCategoryNames() {
    std::vector<std::string> out;
    // Dictionary keys need not be strings, and others are left out of the list.
    for (const auto& [k, v] : presetCategories())
        if (k.isString()) out.push_back(k.string());
    return out;
}

namespace {

// Puts the categories back into the full entry, so that "settings" is preserved.
void storeCategories(fnd::Dictionary categories) {
    fnd::Dictionary p = stackPresets();
    p["categories"] = fnd::Value(std::move(categories));
    store(kStackPresets, std::move(p));
}

}  // namespace

// No value for an unknown category, an empty dictionary for one without presets. If an existing
// category lacks its "presetItems" level, this read adds and stores it.
std::optional<fnd::Dictionary> ComQuenlarFxCGRStackPresets::presetsForCategory(const std::string* category) {
    if (category == nullptr) {
        CGR_LOG("category = nil");
        return std::nullopt;
    }
    fnd::Dictionary categories = presetCategories();
    if (!has(categories, *category)) return std::nullopt;
    fnd::Dictionary c = sub(categories, *category);
    if (!has(c, "presetItems")) {
        c["presetItems"] = fnd::Value(fnd::Dictionary{});
        categories[*category] = fnd::Value(c);
        storeCategories(std::move(categories));
    }
    return sub(c, "presetItems");
}

bool ComQuenlarFxCGRStackPresets::addCategory(const std::string* name) {
    if (name == nullptr) {
        CGR_LOG("categoryName = nil");
        return false;
    }
    fnd::Dictionary categories = presetCategories();
    // Tests for any entry of that name, even one that is no dictionary, so an existing one is
    // never overwritten.
    if (categories.count(*name)) return false;
    categories[*name] = fnd::Value(fnd::Dictionary{{"presetItems", fnd::Value(fnd::Dictionary{})}});
    storeCategories(std::move(categories));
    return true;
}

bool ComQuenlarFxCGRStackPresets::deleteCategory(const std::string* name) {
    if (name == nullptr) {
        CGR_LOG("categoryName = nil");
        return false;
    }
    fnd::Dictionary categories = presetCategories();
    // Removing the category removes the presets inside it as well.
    if (categories.erase(*name) == 0) return false;
    storeCategories(std::move(categories));
    return true;
}

bool ComQuenlarFxCGRStackPresets::changeCategoryName(const std::string* oldName, const std::string* newName) {
    if (oldName == nullptr) return CGR_LOG("oldName = nil"), false;
    if (newName == nullptr) return CGR_LOG("newName = nil"), false;
    fnd::Dictionary categories = presetCategories();
    // Checked before the old name, so a rename cannot overwrite another category. Renaming a
    // category to its own name is refused here too.
    if (categories.count(*newName)) return CGR_LOG("new category name exists already"), false;
    auto it = categories.find(*oldName);
    if (it == categories.end()) return CGR_LOG("old category name not found"), false;
    // Copied out first, because erase invalidates the iterator.
    fnd::Value moved = it->second;
    categories.erase(it);
    categories[*newName] = std::move(moved);
    storeCategories(std::move(categories));
    return true;
}

fnd::Value ComQuenlarFxCGRStackPresets::presetForName(const std::string* name, const std::string* category) {
    if (name == nullptr) {
        CGR_LOG("name = nil");
        return {};
    }
    // A null category is logged and refused in presetsForCategory, so it needs no check of its own
    // here.
    std::optional<fnd::Dictionary> items = presetsForCategory(category);
    if (!items) return {};
    auto it = items->find(*name);
    return it == items->end() ? fnd::Value() : it->second;
}

bool ComQuenlarFxCGRStackPresets::setPreset(const fnd::Value& record, const std::string* name,
                                            const std::string* category) {
    // A null record is an error here, whereas the adjustment presets take it as a removal.
    if (record.isNull()) return CGR_LOG("preset = nil"), false;
    if (name == nullptr) return CGR_LOG("name = nil"), false;
    if (category == nullptr) return CGR_LOG("categoryName = nil"), false;
    fnd::Dictionary categories = presetCategories();
    // An unknown category reads as empty, so saving a preset into it creates the category.
    fnd::Dictionary c = sub(categories, *category);
    fnd::Dictionary items = sub(c, "presetItems");
    items[*name] = record;
    c["presetItems"] = fnd::Value(std::move(items));
    categories[*category] = fnd::Value(std::move(c));
    storeCategories(std::move(categories));
    return true;
}

// Succeeds if the preset is gone afterwards: a missing category or name returns true without a
// write, and false is returned only for a null argument.
bool ComQuenlarFxCGRStackPresets::deletePresetWithName(const std::string* name, const std::string* category) {
    if (name == nullptr) return CGR_LOG("name = nil"), false;
    if (category == nullptr) return CGR_LOG("categoryName = nil"), false;
    fnd::Dictionary categories = presetCategories();
    if (!has(categories, *category)) return true;
    fnd::Dictionary c = sub(categories, *category);
    fnd::Dictionary items = sub(c, "presetItems");
    if (items.erase(*name) == 0) return true;
    c["presetItems"] = fnd::Value(std::move(items));
    categories[*category] = fnd::Value(std::move(c));
    storeCategories(std::move(categories));
    return true;
}

bool ComQuenlarFxCGRStackPresets::deletePresetsForCategory(const std::string* category) {
    if (category == nullptr) return CGR_LOG("categoryName = nil"), false;
    // Deletes the category itself along with its presets. The result is ignored, so a category
    // that did not exist counts as success.
    deleteCategory(category);
    return true;
}
