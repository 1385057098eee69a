// Keyframe tracks of paint-document values. A track belongs to one node (its delegate) and one key,
// stores keyframes by sample number and changes only by undoable replacement of its whole table.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "coremedia/CMTime.h"
#include "foundation/archive.h"
#include "foundation/undo.h"
#include "foundation/value.h"

class ComQuenlarFxDBXAnimation;

// What a track asks of the node that owns it.
class ComQuenlarFxDBXAnimationDelegate {
public:
    virtual ~ComQuenlarFxDBXAnimationDelegate() = default;
    virtual fnd::Value defaultValueForKey(const std::string& key) { return {}; }
    virtual std::optional<std::string> titleForKey(const std::string& key) { return std::nullopt; }
    virtual CMTime currentTime() { return kCMTimeZero; }
    virtual void gotoTime(CMTime time) {}
    virtual bool allowCreateAnimationForKey(const std::string& key) { return false; }
    // Negative for a time with no sample.
    virtual std::int64_t sampleNumberAtTime(CMTime time) = 0;
    virtual CMTime timeAtSampleNumber(std::int64_t n) = 0;
    virtual void animationChanged(ComQuenlarFxDBXAnimation& track) {}
    virtual fnd::UndoManager* undoManager() { return nullptr; }
};

// A keyframe: a value and an interpolation style.
class ComQuenlarFxDBXAnimationKeyframe : public fnd::Object {
public:
    virtual fnd::Value value() const = 0;
    virtual std::uint64_t style() const = 0;
};
using DBXKeyframePtr = std::shared_ptr<ComQuenlarFxDBXAnimationKeyframe>;

enum : std::uint64_t { kDBXKeyframeStyleHold = 1, kDBXKeyframeStyleLinear = 2 };

class ComQuenlarFxDBXFloatAnimationKeyframe : public ComQuenlarFxDBXAnimationKeyframe {
public:
    ComQuenlarFxDBXFloatAnimationKeyframe() = default;
    ComQuenlarFxDBXFloatAnimationKeyframe(float v, std::uint64_t s) : value_(v), style_(s) {}
    std::string className() const override { return "ComQuenlarFxDBXFloatAnimationKeyframe"; }
    std::vector<std::string> classHierarchy() const override { return {className(), "NSObject"}; }
    std::string description() const override;
    std::shared_ptr<fnd::Object> copy() const override;
    bool isEqual(const fnd::Object& other) const override;
    void encodeWithCoder(fnd::Coder& coder) const override;
    void initWithCoder(fnd::Coder& coder) override;
    fnd::Value value() const override { return fnd::Value(double(value_)); }
    std::uint64_t style() const override { return style_; }
    float floatValue() const { return value_; }

private:
    float value_ = 0;
    std::uint64_t style_ = kDBXKeyframeStyleLinear;
};

class ComQuenlarFxDBXBoolAnimationKeyframe : public ComQuenlarFxDBXAnimationKeyframe {
public:
    ComQuenlarFxDBXBoolAnimationKeyframe() = default;
    explicit ComQuenlarFxDBXBoolAnimationKeyframe(bool v) : value_(v) {}
    std::string className() const override { return "ComQuenlarFxDBXBoolAnimationKeyframe"; }
    std::vector<std::string> classHierarchy() const override { return {className(), "NSObject"}; }
    std::string description() const override { return std::to_string(value_ ? 1 : 0); }
    std::shared_ptr<fnd::Object> copy() const override;
    bool isEqual(const fnd::Object& other) const override;
    void encodeWithCoder(fnd::Coder& coder) const override;
    void initWithCoder(fnd::Coder& coder) override;
    fnd::Value value() const override { return fnd::Value(value_); }
    std::uint64_t style() const override { return kDBXKeyframeStyleHold; }

private:
    bool value_ = false;
};

class ComQuenlarFxDBXAnimation : public fnd::Object {
public:
    using Table = std::map<std::int64_t, DBXKeyframePtr>;

    // For the archive registry; tracks are otherwise made with animationWithKey.
    ComQuenlarFxDBXAnimation() = default;
    explicit ComQuenlarFxDBXAnimation(std::string key) : key_(std::move(key)) {}

    std::string className() const override { return "ComQuenlarFxDBXAnimation"; }
    std::vector<std::string> classHierarchy() const override { return {className(), "NSObject"}; }
    std::shared_ptr<fnd::Object> copy() const override;
    bool isEqual(const fnd::Object& other) const override;
    // Keys "enabled", "key" and "keyFrames" (sample number → keyframe); keyed coders only.
    void encodeWithCoder(fnd::Coder& coder) const override;
    void initWithCoder(fnd::Coder& coder) override;

    // Refused: logs "Not allowed".
    static std::shared_ptr<ComQuenlarFxDBXAnimation> init();

    bool isEnabled() const { return enabled_; }
    void setEnabled(bool on) { enabled_ = on; }
    std::string key() const;
    void setKey(const std::string& key);
    ComQuenlarFxDBXAnimationDelegate* delegate() const { return delegate_; }
    void setDelegate(ComQuenlarFxDBXAnimationDelegate* d) { delegate_ = d; }

    std::size_t keyframesCount() const;
    // The index-th keyframe in ascending sample order; none outside 0 … count − 1.
    DBXKeyframePtr keyframeAtIndex(long index) const;
    bool hasKeyframeAtTime(CMTime time) const;
    // Times of the neighbouring keyframes; invalid when there is none.
    CMTime nextKeyframeAfter(CMTime time) const;
    CMTime prevKeyframeBefore(CMTime time) const;
    // The held or interpolated value; null without a delegate, at a negative sample or with no keyframes.
    fnd::Value valueAtTime(CMTime time) const;
    bool addKeyframeAtTime(CMTime time, const fnd::Value& value);
    // True when a keyframe was deleted.
    bool deleteKeyframeAtTime(CMTime time);
    // Keys that are numbers are sample numbers, keys that are boxed times are converted to the
    // delegate's sample numbers; other keys are skipped. Entries replace keyframes at their sample.
    bool addKeyframes(const std::vector<std::pair<fnd::Value, DBXKeyframePtr>>& keyframes);
    virtual DBXKeyframePtr getNewKeyframeWithValue(const fnd::Value& value, CMTime time) const { return nullptr; }
    virtual fnd::Value interpolateBetweenKeyFrame1(const ComQuenlarFxDBXAnimationKeyframe& k1, CMTime t1,
                                                   const ComQuenlarFxDBXAnimationKeyframe& k2, CMTime t2,
                                                   CMTime t) const;
    void gotoTime(CMTime time);
    std::vector<std::int64_t> sortedKeyframeNumber() const;
    Table keyframes() const;

    // Replaces the table; the undoable form registers the swap back and moves the playhead.
    void _setKeyframes(const Table& table);
    void _undoableSetKeyframes(const Table& table, std::optional<CMTime> gotoTime);

protected:
    void copyInto(ComQuenlarFxDBXAnimation& other) const;

private:
    std::string titled(const char* withTitle, const char* without) const;

    bool enabled_ = true;
    mutable std::recursive_mutex lock_;
    std::optional<Table> keyFrames_;
    std::string key_;
    ComQuenlarFxDBXAnimationDelegate* delegate_ = nullptr;
};
using DBXAnimationPtr = std::shared_ptr<ComQuenlarFxDBXAnimation>;

// What the keyframe buttons and parameter sliders of the editor ask of the node they edit.
class ComQuenlarFxDBXAnimationControlDelegate : public ComQuenlarFxDBXAnimationDelegate {
public:
    virtual DBXAnimationPtr animationForKey(const std::string* key, bool createIfNecessary) = 0;
    virtual bool deleteAnimationForKey(const std::string* key) = 0;
    virtual fnd::Value valueForKeyAtTime(const std::string& key, CMTime time) const = 0;
    virtual bool addKeyFrameAtTime(CMTime time, const std::string& key) = 0;
    virtual bool deleteKeyFrameAtTime(CMTime time, const std::string& key) = 0;
};

class ComQuenlarFxDBXFloatAnimation : public ComQuenlarFxDBXAnimation {
public:
    using ComQuenlarFxDBXAnimation::ComQuenlarFxDBXAnimation;
    static std::shared_ptr<ComQuenlarFxDBXFloatAnimation> animationWithKey(const std::string& key) {
        return std::make_shared<ComQuenlarFxDBXFloatAnimation>(key);
    }
    std::string className() const override { return "ComQuenlarFxDBXFloatAnimation"; }
    std::vector<std::string> classHierarchy() const override {
        return {className(), "ComQuenlarFxDBXAnimation", "NSObject"};
    }
    std::shared_ptr<fnd::Object> copy() const override;
    DBXKeyframePtr getNewKeyframeWithValue(const fnd::Value& value, CMTime time) const override;
    fnd::Value interpolateBetweenKeyFrame1(const ComQuenlarFxDBXAnimationKeyframe& k1, CMTime t1,
                                           const ComQuenlarFxDBXAnimationKeyframe& k2, CMTime t2,
                                           CMTime t) const override;
};

class ComQuenlarFxDBXBoolAnimation : public ComQuenlarFxDBXAnimation {
public:
    using ComQuenlarFxDBXAnimation::ComQuenlarFxDBXAnimation;
    static std::shared_ptr<ComQuenlarFxDBXBoolAnimation> animationWithKey(const std::string& key) {
        return std::make_shared<ComQuenlarFxDBXBoolAnimation>(key);
    }
    std::string className() const override { return "ComQuenlarFxDBXBoolAnimation"; }
    std::vector<std::string> classHierarchy() const override {
        return {className(), "ComQuenlarFxDBXAnimation", "NSObject"};
    }
    std::shared_ptr<fnd::Object> copy() const override;
    DBXKeyframePtr getNewKeyframeWithValue(const fnd::Value& value, CMTime time) const override;
    fnd::Value interpolateBetweenKeyFrame1(const ComQuenlarFxDBXAnimationKeyframe& k1, CMTime t1,
                                           const ComQuenlarFxDBXAnimationKeyframe& k2, CMTime t2,
                                           CMTime t) const override;
};

