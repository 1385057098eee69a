// Grading groups: effect instances of one project sharing one stack ("groupPostStack"). The record
// travels in each member's value; the process-wide registry (event identifier → uuid → entry) is
// rebuilt from the members the first time an event is consulted.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/value.h"
#include "grading/CGRObject.h"

class ComQuenlarFxBaseEffect;
class NSColor;
class NSMenu;

inline constexpr const char* kCGRGradingGroupParameterUpdate = "gradingGroupParameterUpdate";
inline constexpr const char* kCGRGradingGroupRegisterGroup = "gradingGroupRegisterGroup";

class ComQuenlarFxCGRGradingGroup : public fnd::Object {
public:
    CGR_DECLARE_CLASS(ComQuenlarFxCGRGradingGroup, "NSObject")
    ComQuenlarFxCGRGradingGroup() = default;
    // All three strings are required ("title = nil", "uuid = nil", "eventID = nil").
    static std::shared_ptr<ComQuenlarFxCGRGradingGroup> initWithTitle(const std::string* title,
                                                                      const std::string* uuid,
                                                                      const std::string* eventID,
                                                                      std::int64_t labelColorIndex);
    const std::optional<std::string>& title() const { return title_; }
    const std::optional<std::string>& uuid() const { return uuid_; }
    std::int64_t labelColorIndex() const { return labelColorIndex_; }
    void setLabelColorIndex(std::int64_t i) { labelColorIndex_ = i; }
    std::int64_t dataVersion() const { return dataVersion_; }
    void setDataVersion(std::int64_t v) { dataVersion_ = v; }
    const std::optional<std::string>& eventID() const { return eventID_; }
    void setEventID(std::optional<std::string> e) { eventID_ = std::move(e); }

    std::shared_ptr<fnd::Object> copy() const override;
    bool isEqual(const fnd::Object& other) const override;
    void encodeWithCoder(fnd::Coder& coder) const override;
    void initWithCoder(fnd::Coder& coder) override;

    // --- registry ---
    static std::optional<std::string> eventIDforEffect(ComQuenlarFxBaseEffect* effect);
    // Copy of the event's table uuid → entry, made (and announced) on first request; none for no id.
    static std::optional<fnd::Dictionary> gradingGroupsForEventID(const std::string* eventID);
    static std::optional<fnd::Dictionary> groupInfoByTitle(const std::string* title, const std::string* eventID);
    static std::shared_ptr<ComQuenlarFxCGRGradingGroup> groupByUUID(const std::string* uuid);
    static std::optional<fnd::Data> groupDataByUUID(const std::string* uuid, std::int64_t* dataVersion);
    static void registerGroup(const ComQuenlarFxCGRGradingGroup* group, const fnd::Data* data);
    static std::shared_ptr<ComQuenlarFxCGRGradingGroup> newGroupWithTitle(const std::string& title,
                                                                          const std::string& eventID,
                                                                          std::int64_t labelColorIndex);
    // The new data version, or -1. Members hear of it 1.0 s after the last publish of that group.
    static std::int64_t updateGroupData(const fnd::Data* data, const std::string* uuid, const void* sender);
    // One table uuid → entry over all events.
    static fnd::Dictionary allGradingGroups();
    // The first entry of the event with that label index.
    static std::optional<fnd::Dictionary> groupInfoByColorLabelIndex(std::int64_t index, const std::string* eventID);

    // The 15 label colours: six hues a sixth apart, six between them, white, gray and black.
    static const std::vector<std::shared_ptr<NSColor>>& labelColors();
    static std::shared_ptr<NSColor> labelColorByIndex(std::int64_t index);  // none outside 0…14
    std::shared_ptr<NSColor> labelColor() const { return labelColorByIndex(labelColorIndex_); }
    // "Color Labels": "No Color Label" (tag -1), a separator, one swatch item per colour (tag = index);
    // a colour a group of the event uses is disabled and titled " (<group>)".
    static std::shared_ptr<NSMenu> colorLabelsMenuForEventID(const std::string* eventID);
    // "Grading Groups": "No Group", then (after a separator) the event's groups with their uuids.
    static std::shared_ptr<NSMenu> groupsMenuForEventID(const std::string* eventID);

    // Empties the registry (tests; the registry otherwise lives as long as the process).
    static void resetForTesting();

private:
    std::optional<std::string> title_, uuid_, eventID_;
    std::int64_t labelColorIndex_ = -1;
    std::int64_t dataVersion_ = 1;
};
