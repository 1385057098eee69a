/*
 * Keeps a process-wide registry of grading groups, by event identifier and then by group uuid, and
 * offers the lookups and menus built on it. An entry is a dictionary with the group's description
 * and, once known, its archived data and a version number. registerGroup adds entries or brings in
 * newer data, while updateGroupData stores an edit, raises the version and schedules a
 * notification to the members. The first request for an event's table posts a notification that
 * asks members to register, so reading can also fill the registry.
 */
#include "grading/CGRGradingGroup.h"

#include <cmath>
#include <map>
#include <mutex>

#include "appkit/NSBezierPath.h"
#include "appkit/NSColor.h"
#include "appkit/NSImage.h"
#include "appkit/NSMenu.h"
#include "effect/BaseEffect.h"
#include "foundation/notification.h"
#include "foundation/process.h"
#include "foundation/run_loop.h"
#include "fxplug/FxHostAPI.h"
#include "grading/CGRLog.h"

namespace {

// Recursive because registerGroup calls gradingGroupsForEventID with the lock held, and that posts
// a notification whose receivers may register groups on the same thread.
std::recursive_mutex& registryLock() {
    static std::recursive_mutex m;
    return m;
}
// event identifier → (uuid → entry)
std::map<std::string, fnd::Dictionary>& registry() {
    static std::map<std::string, fnd::Dictionary> r;
    return r;
}
// Publishes not yet delivered, per group: a burst of edits of one group is delivered once, and a
// burst in one group never swallows another group's delivery.
std::map<std::string, int>& pending() {
    static std::map<std::string, int> p;
    return p;
}

// Exists for its side effect: initializing it at load time registers the class under its name.
// Nothing reads the flag.
[[maybe_unused]] const bool kRegistered =
    cgr::registerGradingClass<ComQuenlarFxCGRGradingGroup>("ComQuenlarFxCGRGradingGroup");

// A null object or one that doesn't know the selector gives an empty value, so eventIDforEffect
// can chain calls and test just the result of each step.
fnd::Value message(const std::shared_ptr<FxHostObject>& o, const char* selector) {
    return o && o->respondsToSelector(selector) ? o->perform(selector) : fnd::Value();
}

}  // namespace

// Logs each missing argument before giving up, so one failed call reports them together.
std::shared_ptr<ComQuenlarFxCGRGradingGroup> ComQuenlarFxCGRGradingGroup::initWithTitle(const std::string* title,
                                                                                       const std::string* uuid,
                                                                                       const std::string* eventID,
                                                                                       std::int64_t labelColorIndex) {
    if (!title) CGR_LOG("title = nil");
    if (!uuid) CGR_LOG("uuid = nil");
    if (!eventID) CGR_LOG("eventID = nil");
    if (!title || !uuid || !eventID) return nullptr;
    auto g = std::make_shared<ComQuenlarFxCGRGradingGroup>();
    g->title_ = *title;
    g->uuid_ = *uuid;
    g->eventID_ = *eventID;
    g->labelColorIndex_ = labelColorIndex;
    return g;
}

std::shared_ptr<fnd::Object> ComQuenlarFxCGRGradingGroup::copy() const {
    return std::make_shared<ComQuenlarFxCGRGradingGroup>(*this);
}

// The data version takes part, so the same group before and after an edit compares unequal. Two
// missing strings count as equal.
bool ComQuenlarFxCGRGradingGroup::isEqual(const fnd::Object& other) const {
    auto* o = dynamic_cast<const ComQuenlarFxCGRGradingGroup*>(&other);
    return o && o->title_ == title_ && o->uuid_ == uuid_ && o->eventID_ == eventID_ &&
           o->labelColorIndex_ == labelColorIndex_ && o->dataVersion_ == dataVersion_;
}

// Missing strings are left out, and initWithCoder reads them back as nullopt. The color index is
// stored as "colorLabelIndex", a different word order from the field's name, and the registry
// entries use that key too.
void ComQuenlarFxCGRGradingGroup::encodeWithCoder(fnd::Coder& coder) const {
    CGR_REQUIRE_KEYED(coder);
    if (title_) coder.encodeObject(*title_, "title");
    if (uuid_) coder.encodeObject(*uuid_, "uuid");
    if (eventID_) coder.encodeObject(*eventID_, "eventID");
    else CGR_LOG("No event ID");
    coder.encodeInt64(labelColorIndex_, "colorLabelIndex");
    coder.encodeInt64(dataVersion_, "dataVersion");
}

void ComQuenlarFxCGRGradingGroup::initWithCoder(fnd::Coder& coder) {
    CGR_REQUIRE_KEYED(coder);
    // Gives nullopt for a missing or non-string value, while an empty string stays an empty
    // string.
    auto str = [&](const char* key) -> std::optional<std::string> {
        fnd::Value v = coder.decodeObjectOfClass("NSString", key);
        return v.isString() ? std::optional<std::string>(*v.string()) : std::nullopt;
    };
    title_ = str("title");
    uuid_ = str("uuid");
    eventID_ = str("eventID");
    if (!eventID_) CGR_LOG("_eventID = nil");
    labelColorIndex_ = coder.decodeInt64ForKey("colorLabelIndex");
    dataVersion_ = coder.decodeInt64ForKey("dataVersion");
}

// Walks from the effect to its stack, the stack's anchored object, that object's project and the
// project's default media event, whose persistentID is the result. Any missing link ends the walk
// with nullopt, and an empty identifier counts as missing.
std::optional<std::string> ComQuenlarFxCGRGradingGroup::eventIDforEffect(ComQuenlarFxBaseEffect* effect) {
    if (!effect) {
        CGR_LOG("effect = nil");
        return std::nullopt;
    }
    auto* api = effect->apiManager();
    auto* objects = api ? api->apiFor<FxProjectObjectsAPI>() : nullptr;
    auto stack = objects ? objects->effectStackForEffect(effect) : nullptr;
    auto anchored = message(stack, "anchoredObject").objectAs<FxHostObject>();
    // A missing API manager, objects API, stack or anchored object all end up here, and unlike the
    // later steps this one isn't logged.
    if (!anchored) return std::nullopt;
    auto project = message(anchored, "project").objectAs<FxHostObject>();
    if (!project) {
        CGR_LOG("project = nil");
        return std::nullopt;
    }
    auto event = message(project, "defaultMediaEvent").objectAs<FxHostObject>();
    if (!event) {
        CGR_LOG("mediaEvent = nil");
        return std::nullopt;
    }
    fnd::Value id = message(event, "persistentID");
    if (!id.isString() || id.string()->empty()) {
        CGR_LOG("eventID = nil");
        return std::nullopt;
    }
    return *id.string();
}

// Returns the event's table by value, so a caller that wants to change an entry has to go through
// registry() itself, as registerGroup does.
std::optional<fnd::Dictionary> ComQuenlarFxCGRGradingGroup::gradingGroupsForEventID(const std::string* eventID) {
    if (!eventID) return std::nullopt;
    std::lock_guard<std::recursive_mutex> g(registryLock());
    auto it = registry().find(*eventID);
    if (it == registry().end()) {
        // The empty table must be in place before the post. A member that registers in response
        // comes back into this method through registerGroup, and without the table it would post
        // again, without end.
        registry()[*eventID] = fnd::Dictionary{};
        // Every live member of the event registers its group before the caller reads the table.
        fnd::NotificationCenter::defaultCenter().postNotificationName(
            ComQuenlarFxEffectGlobalParamNotification, kCGRGradingGroupRegisterGroup,
            fnd::Dictionary{{"gradingGroupRegisterEventID", *eventID}, {"object", kCGRGradingGroupRegisterGroup}});
        // The iterator was end() before the insertion, so the table has to be looked up again.
        it = registry().find(*eventID);
    }
    return it->second;
}

// A null eventID searches the tables of all events, and the first match wins. Unlike
// gradingGroupsForEventID, this doesn't ask members to register, so it sees just what is already
// in the registry.
std::optional<fnd::Dictionary> ComQuenlarFxCGRGradingGroup::groupInfoByTitle(const std::string* title,
                                                                             const std::string* eventID) {
    if (!title) return std::nullopt;
    std::lock_guard<std::recursive_mutex> g(registryLock());
    for (const auto& [event, table] : registry()) {
        if (eventID && event != *eventID) continue;
        for (const auto& [uuid, entry] : table)
            if (entry["title"].stringValue() == *title) return *entry.dictionary();
    }
    return std::nullopt;
}

namespace {
// Searches across events, since callers know just the uuid. The pointer leads into the registry,
// so the caller must hold the lock for as long as it uses it.
fnd::Value* findEntry(const std::string& uuid) {
    for (auto& [event, table] : registry()) {
        auto it = table.find(uuid);
        if (it != table.end()) return &it->second;
    }
    return nullptr;
}
}  // namespace

// Builds a new group object from the entry, which must have a string uuid and title; the event is
// optional. A missing color index becomes -1, for which labelColorByIndex gives no color. The data
// version isn't carried over, and groupDataByUUID supplies it.
std::shared_ptr<ComQuenlarFxCGRGradingGroup> ComQuenlarFxCGRGradingGroup::groupByUUID(const std::string* uuid) {
    if (!uuid) {
        CGR_LOG("uuid = nil");
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> g(registryLock());
    const fnd::Value* e = findEntry(*uuid);
    if (!e || !(*e)["uuid"].isString() || !(*e)["title"].isString()) return nullptr;
    auto group = std::make_shared<ComQuenlarFxCGRGradingGroup>();
    group->title_ = *(*e)["title"].string();
    group->uuid_ = *(*e)["uuid"].string();
    if ((*e)["eventID"].isString()) group->eventID_ = *(*e)["eventID"].string();
    group->labelColorIndex_ = (*e)["colorLabelIndex"].integerValue(-1);
    return group;
}

// Except for a null uuid, dataVersion is written even when no data is returned, and is then 0 if
// the entry or its version is missing. Whether there is data must be judged by the result, not by
// the version.
std::optional<fnd::Data> ComQuenlarFxCGRGradingGroup::groupDataByUUID(const std::string* uuid,
                                                                      std::int64_t* dataVersion) {
    if (!uuid) {
        CGR_LOG("uuid = nil");
        return std::nullopt;
    }
    std::lock_guard<std::recursive_mutex> g(registryLock());
    const fnd::Value* e = findEntry(*uuid);
    if (dataVersion) *dataVersion = e ? (*e)["dataVersion"].integerValue(0) : 0;
    if (!e || !(*e)["data"].isData()) return std::nullopt;
    return *(*e)["data"].data();
}

// For a group already in the table, title and color stay as they are, and the data is replaced
// only by a strictly newer version: with version 3 stored, a group at 3 changes nothing and one at
// 4 replaces it.
void ComQuenlarFxCGRGradingGroup::registerGroup(const ComQuenlarFxCGRGradingGroup* group, const fnd::Data* data) {
    if (!group) {
        CGR_LOG("group = nil");
        return;
    }
    if (!group->uuid_) {
        CGR_LOG("uuid = nil");
        return;
    }
    if (!group->eventID_) {
        CGR_LOG("No event ID");
        return;
    }
    std::lock_guard<std::recursive_mutex> g(registryLock());
    // Called for its effect, not its result: it creates the event's table and lets the other
    // members register before this group's entry is looked up.
    gradingGroupsForEventID(&*group->eventID_);
    fnd::Dictionary& table = registry()[*group->eventID_];
    auto it = table.find(*group->uuid_);
    if (it != table.end()) {
        fnd::Dictionary* entry = it->second.dictionary();
        if (!data || !entry || (*entry)["dataVersion"].integerValue(0) >= group->dataVersion_) return;
        (*entry)["data"] = *data;
        (*entry)["dataVersion"] = group->dataVersion_;
        return;
    }
    fnd::Dictionary entry{{"title", group->title_.value_or("")},
                          {"uuid", *group->uuid_},
                          {"colorLabelIndex", group->labelColorIndex_},
                          {"eventID", *group->eventID_}};
    // Without data no version is written either, so the entry reads as version 0 and a later
    // registration with data at version 1 or above fills it in.
    if (data) {
        entry["data"] = *data;
        entry["dataVersion"] = group->dataVersion_;
    }
    table[*group->uuid_] = fnd::Value(std::move(entry));
}

// The group gets a fresh uuid but stays out of the registry until registerGroup is called with it.
std::shared_ptr<ComQuenlarFxCGRGradingGroup> ComQuenlarFxCGRGradingGroup::newGroupWithTitle(
    const std::string& title, const std::string& eventID, std::int64_t labelColorIndex) {
    const std::string uuid = fnd::uuidString();
    return initWithTitle(&title, &uuid, &eventID, labelColorIndex);
}

// Returns the new version, or -1 for a null argument or an unknown uuid. An unknown uuid still
// schedules a notification, but with version -1, which handleGlobalParameterNotification ignores
// for a group at -1 or above.
std::int64_t ComQuenlarFxCGRGradingGroup::updateGroupData(const fnd::Data* data, const std::string* uuid,
                                                          const void* sender) {
    if (!data || !uuid) return -1;
    std::int64_t version = -1;
    {
        // The inner scope releases the registry lock before the notification is scheduled.
        std::lock_guard<std::recursive_mutex> g(registryLock());
        if (fnd::Value* e = findEntry(*uuid); e && e->dictionary()) {
            version = (*e)["dataVersion"].integerValue(0) + 1;
            (*e->dictionary())["data"] = *data;
            (*e->dictionary())["dataVersion"] = version;
        } else {
            CGR_LOG("group not found");
        }
    }
    // The sender travels as a plain number. Receivers compare it with their own address to skip
    // their own edits.
    fnd::Dictionary info{{"groupSender", std::int64_t(reinterpret_cast<std::intptr_t>(sender))},
                         {"groupUUID", *uuid},
                         {"groupData", *data},
                         {"groupDataVersion", version},
                         {"object", kCGRGradingGroupParameterUpdate}};
    const std::string key = *uuid;
    // Three quick edits of one group raise its count to 3. The first two deliveries lower it to 2
    // and 1 and return; the third reaches 0, removes the key and posts the info it captured.
    ++pending()[key];
    // One scheduled delivery per publish; only the last of a group's burst posts.
    static int serial = 0;
    // The serial number gives each request its own name, since the countdown works out only if
    // every scheduled call runs.
    fnd::RunLoop::main().performSelector(&pending(), "_notifyMembersDataChanged:" + std::to_string(++serial),
                                         [key, info] {
                                             if (--pending()[key] > 0) return;
                                             pending().erase(key);
                                             fnd::NotificationCenter::defaultCenter().postNotificationName(
                                                 ComQuenlarFxEffectGlobalParamNotification,
                                                 kCGRGradingGroupParameterUpdate, info);
                                         },
                                         1.0);
    return version;
}

void ComQuenlarFxCGRGradingGroup::resetForTesting() {
    std::lock_guard<std::recursive_mutex> g(registryLock());
    registry().clear();
    pending().clear();
}

// Merges the tables of all events into one keyed by uuid. If two events held the same uuid, the
// later event in key order would win.
fnd::Dictionary ComQuenlarFxCGRGradingGroup::allGradingGroups() {
    std::lock_guard<std::recursive_mutex> g(registryLock());
    fnd::Dictionary all;
    for (const auto& [event, table] : registry())
        for (const auto& [uuid, entry] : table) all[uuid] = entry;
    return all;
}

// May trigger registration, since it reads through gradingGroupsForEventID. An entry without an
// index counts as -1, so asking for -1 finds groups that have no color.
std::optional<fnd::Dictionary> ComQuenlarFxCGRGradingGroup::groupInfoByColorLabelIndex(std::int64_t index,
                                                                                       const std::string* eventID) {
    auto table = gradingGroupsForEventID(eventID);
    if (!table) return std::nullopt;
    for (const auto& [uuid, entry] : *table)
        if (entry["colorLabelIndex"].integerValue(-1) == index && entry.isDictionary()) return *entry.dictionary();
    return std::nullopt;
}

// Fifteen colors: twelve hues, then white, gray and black. Groups store the position in this list,
// so reordering it would recolor existing groups.
const std::vector<std::shared_ptr<NSColor>>& ComQuenlarFxCGRGradingGroup::labelColors() {
    static const std::vector<std::shared_ptr<NSColor>> colors = [] {
        std::vector<std::shared_ptr<NSColor>> c;
        // The first round gives hues 0, 1/6 and so on to 5/6, and the second falls halfway between
        // them. Index 7, for example, is a = 1 and b = 1, which gives 1/12 + 1/6 = 0.25.
        for (int a = 0; a < 2; ++a)
            for (int b = 0; b < 6; ++b) c.push_back(NSColor::colorWithCalibratedHue(std::fmod(a / 12.0 + b / 6.0, 1.0), 1, 1, 1));
        c.push_back(NSColor::colorWithCalibratedWhite(1, 1));
        c.push_back(NSColor::colorWithCalibratedWhite(0.5, 1));
        c.push_back(NSColor::colorWithCalibratedWhite(0, 1));
        return c;
    }();
    return colors;
}

std::shared_ptr<NSColor> ComQuenlarFxCGRGradingGroup::labelColorByIndex(std::int64_t index) {
    const auto& c = labelColors();
    return index >= 0 && index < std::int64_t(c.size()) ? c[size_t(index)] : nullptr;
}

namespace {
std::shared_ptr<NSImage> swatch(NSSize size, const std::shared_ptr<NSColor>& fill, double outlineAlpha) {
    auto image = NSImage::imageWithSize(size);
    image->lockFocus();
    // The half-point inset keeps a one-point outline within the image: for 32 by 16 the rectangle
    // starts at 0.5 and measures 31 by 15.
    const NSRect r{{0.5, 0.5}, {size.width - 1, size.height - 1}};
    if (fill) {
        fill->setFill();
        NSBezierPath::bezierPathWithRect(r)->fill();
    }
    if (outlineAlpha > 0) {
        NSColor::blackColor()->colorWithAlphaComponent(outlineAlpha)->setStroke();
        NSBezierPath::bezierPathWithRect(r)->stroke();
    }
    image->unlockFocus();
    return image;
}
}  // namespace

// An item's tag is its color index, with -1 for no color. A color already used in the event is
// disabled, loses its outline and shows the group's title: a group titled Night gives " (Night)".
std::shared_ptr<NSMenu> ComQuenlarFxCGRGradingGroup::colorLabelsMenuForEventID(const std::string* eventID) {
    auto menu = std::make_shared<NSMenu>("Color Labels");
    // With automatic enabling on, the menu would decide the items' state itself and override the
    // setEnabled calls below.
    menu->setAutoenablesItems(false);
    auto none = std::make_shared<NSMenuItem>("No Color Label");
    none->setTag(-1);
    menu->addItem(none);
    menu->addItem(NSMenuItem::separatorItem());
    for (std::int64_t i = 0; i < std::int64_t(labelColors().size()); ++i) {
        auto used = eventID ? groupInfoByColorLabelIndex(i, eventID) : std::nullopt;
        auto item = std::make_shared<NSMenuItem>(used ? " (" + (*used)["title"].stringValue() + ")" : std::string());
        item->setTag(NSInteger(i));
        item->setEnabled(!used);
        item->setImage(swatch({32, 16}, labelColorByIndex(i), used ? 0 : 1));
        menu->addItem(item);
    }
    return menu;
}

// A group's item carries its uuid as the represented object, and "No Group" carries none. A null
// eventID yields no table, so the menu then has just that first item.
std::shared_ptr<NSMenu> ComQuenlarFxCGRGradingGroup::groupsMenuForEventID(const std::string* eventID) {
    auto menu = std::make_shared<NSMenu>("Grading Groups");
    menu->setAutoenablesItems(false);
    menu->addItem(std::make_shared<NSMenuItem>("No Group"));
    auto table = gradingGroupsForEventID(eventID);
    if (!table || table->empty()) return menu;
    menu->addItem(NSMenuItem::separatorItem());
    for (const auto& [uuid, entry] : *table) {
        if (!entry["title"].isString() || !entry["uuid"].isString()) continue;
        if (eventID && entry["eventID"].stringValue() != *eventID) continue;
        auto item = std::make_shared<NSMenuItem>(*entry["title"].string());
        item->setRepresentedObject(entry["uuid"]);
        auto color = labelColorByIndex(entry["colorLabelIndex"].integerValue(-1));
        // A group without a color still gets an image, an empty box with a fainter outline, so
        // titles line up.
        item->setImage(swatch({28, 12}, color, color ? 1 : 0.4));
        menu->addItem(item);
    }
    return menu;
}
