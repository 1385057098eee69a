// The member side of grading groups on the parameter controller: the record in the stored value,
// publishing edits of the group stack, installing received data, choosing and creating groups.
#include "effect/BaseEffect.h"
#include "grading/CGRGradingGroup.h"
#include "grading/CGRGradingParameter.h"
#include "grading/CGRLog.h"

// Null when the stored value has no group record or holds an object of another class; the other
// methods here take that as not being a member.
std::shared_ptr<ComQuenlarFxCGRGradingGroup> ComQuenlarFxColorGradingParamController::gradingGroup() {
    return storedValue()["gradingGroup"].objectAs<ComQuenlarFxCGRGradingGroup>();
}

// Null leaves the group, which empties the group stack as well as removing the record. The other
// keys of the stored value are carried over.
void ComQuenlarFxColorGradingParamController::setGradingGroup(const std::shared_ptr<ComQuenlarFxCGRGradingGroup>& group) {
    if (!group) {
        const std::string stack = kCGRStackGroupPost;
        setRootEffect(nullptr, &stack);
    }
    // Read after setRootEffect, so that anything that call stores isn't overwritten with an older
    // value.
    const fnd::Value stored = storedValue();
    fnd::Dictionary value = stored.isDictionary() ? *stored.dictionary() : fnd::Dictionary{};
    if (group) value["gradingGroup"] = fnd::Value(std::static_pointer_cast<fnd::Object>(group));
    else value.erase("gradingGroup");
    setCachedColorCubeData(nullptr, nullptr);
    writeStoredValue(value);
}

void ComQuenlarFxColorGradingParamController::registerGradingGroup() {
    auto group = gradingGroup();
    if (!group) return;
    // registerGroup refuses a group without an event, so a missing one is filled in from the
    // effect first.
    if (!group->eventID()) group->setEventID(ComQuenlarFxCGRGradingGroup::eventIDforEffect(baseEffect()));
    const fnd::Value archive = storedValue()["rootEffects"];
    ComQuenlarFxCGRGradingGroup::registerGroup(group.get(), archive.data());
}

// Passes on an update only if it is for this group, comes from another sender and is newer than
// what the group has: at version 4, a notification with 4 is dropped and one with 5 is installed.
void ComQuenlarFxColorGradingParamController::handleGlobalParameterNotification(const fnd::Dictionary& info) {
    try {
        auto group = gradingGroup();
        if (!group || !group->uuid()) return;
        auto get = [&](const char* k) { return info.count(k) ? info.at(k) : fnd::Value(); };
        if (get("groupUUID").stringValue() != *group->uuid()) return;
        if (get("groupSender").integerValue() == std::int64_t(reinterpret_cast<std::intptr_t>(this))) return;
        const std::int64_t version = get("groupDataVersion").integerValue(-1);
        if (group->dataVersion() >= version) return;
        const fnd::Value data = get("groupData");
        _updateWithGroupData(data.data(), version);
    } catch (const std::exception& e) {
        CGR_LOG(e.what());
        updatingGroupData_ = false;
    }
}

// updatingGroupData_ is true for the whole installation. The catch swallows standard exceptions,
// so the reset at the end is reached after a failure too.
void ComQuenlarFxColorGradingParamController::_updateWithGroupData(const fnd::Data* data, std::int64_t version) {
    updatingGroupData_ = true;
    try {
        if (data) {
            if (auto group = gradingGroup()) {
                group->setDataVersion(version);
                setGradingGroup(group);
            }
            if (auto reader = ComQuenlarFxCGRUnarchiver::unarchiverWithData(data)) {
                // Just the group stack is taken from the archive. If it is absent or isn't a root
                // effect, the current stack stays as it is.
                auto it = reader->effects().find(kCGRStackGroupPost);
                if (it != reader->effects().end() && std::dynamic_pointer_cast<ComQuenlarFxCGRRootEffect>(it->second)) {
                    const std::string stack = kCGRStackGroupPost;
                    setRootEffect(it->second, &stack);
                }
            }
        }
    } catch (const std::exception& e) {
        CGR_LOG(e.what());
    }
    updatingGroupData_ = false;
}

void ComQuenlarFxColorGradingParamController::chooseGradingGroup(const std::optional<std::string>& uuid) {
    auto* w = window_.load();
    if (!uuid) {
        setGradingGroup(nullptr);
        if (w) w->switchToStack(kCGRStackOverall);
        return;
    }
    auto group = ComQuenlarFxCGRGradingGroup::groupByUUID(&*uuid);
    // Must come before _updateWithGroupData, which writes the version into the group it finds in
    // the stored value. For an unknown uuid group is null, and this acts as leaving the group.
    setGradingGroup(group);
    std::int64_t version = -1;
    auto data = ComQuenlarFxCGRGradingGroup::groupDataByUUID(&*uuid, &version);
    if (!data) version = -1;
    _updateWithGroupData(data ? &*data : nullptr, version);
    if (group) {
        ComQuenlarFxCGRGradingGroup::registerGroup(group.get(), nullptr);
        if (w) w->switchToStack(kCGRStackGroupPost);
    } else if (w) {
        w->switchToStack(kCGRStackOverall);
    }
}

// Turns the overall stack into the content of a new group. A missing event, a title already used
// in the event or a missing overall effect returns false before anything is changed.
bool ComQuenlarFxColorGradingParamController::newGradingGroup(const std::string& title, std::int64_t labelColorIndex) {
    const auto eventID = ComQuenlarFxCGRGradingGroup::eventIDforEffect(baseEffect());
    if (!eventID) return false;
    if (ComQuenlarFxCGRGradingGroup::groupInfoByTitle(&title, &*eventID)) return false;
    auto group = ComQuenlarFxCGRGradingGroup::newGroupWithTitle(title, *eventID, labelColorIndex);
    auto overall = rootEffectForStack(std::string(kCGRStackOverall));
    if (!group || !overall) return false;
    // Leaving the old group empties the group stack, so this has to happen before the overall
    // effect is moved there. The effect was fetched earlier because the overall stack is cleared
    // next.
    setGradingGroup(nullptr);
    const std::string overallName = kCGRStackOverall, post = kCGRStackGroupPost;
    setRootEffect(nullptr, &overallName);
    setRootEffect(overall, &post);
    // The archive holds the effect under the group stack's name, the one _updateWithGroupData
    // looks for when another member joins.
    CGRStacks one{{kCGRStackGroupPost, overall}};
    auto archiver = ComQuenlarFxCGRArchiver::archiverWithEffects(&one);
    ComQuenlarFxCGRGradingGroup::registerGroup(group.get(), archiver ? &archiver->archiveData() : nullptr);
    setGradingGroup(group);
    if (auto* w = window_.load()) w->switchToStack(kCGRStackGroupPost);
    return true;
}
