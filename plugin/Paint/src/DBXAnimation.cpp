/*
 * Keeps an animation track as an optional table of keyframes sorted by sample number, and answers
 * lookups and edits given in CMTime. A delegate turns times into sample numbers and back, hears
 * about changes and supplies the undo manager and current time; without one, time lookups come
 * back empty and the add and delete calls are refused. Edits change a copy of the table and pass
 * it to _undoableSetKeyframes, which installs it and registers the old table for undo. Subclasses
 * supply the keyframe type and the interpolation. Lookups and edits release lock_ before they call
 * the delegate.
 */
#include "paint/DBXAnimation.h"

#include <cstdio>

#include "misc/Log.h"
#include "foundation/boxed_value.h"

namespace {

// Both tables iterate in ascending sample order, so walking them in step compares matching
// entries. A null keyframe on either side counts as a difference, even against another null.
bool sameKeyframes(const ComQuenlarFxDBXAnimation::Table& a, const ComQuenlarFxDBXAnimation::Table& b) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
        if (ia->first != ib->first || !ia->second || !ib->second || !ia->second->isEqual(*ib->second)) return false;
    return true;
}

}  // namespace

// ---- keyframes -------------------------------------------------------------------------------

std::string ComQuenlarFxDBXFloatAnimationKeyframe::description() const {
    char buf[64];
    // snprintf cuts the text to fit buf: a value near 3.4e38 already takes 46 characters before
    // the style is added.
    std::snprintf(buf, sizeof buf, "%f, %ld", double(value_), long(style_));
    return buf;
}

std::shared_ptr<fnd::Object> ComQuenlarFxDBXFloatAnimationKeyframe::copy() const {
    return std::make_shared<ComQuenlarFxDBXFloatAnimationKeyframe>(value_, style_);
}

bool ComQuenlarFxDBXFloatAnimationKeyframe::isEqual(const fnd::Object& other) const {
    const auto* o = dynamic_cast<const ComQuenlarFxDBXFloatAnimationKeyframe*>(&other);
    // The values are compared exactly, with no tolerance, so a keyframe holding NaN is not even
    // equal to itself.
    return o != nullptr && o->value_ == value_ && o->style_ == style_;
}

void ComQuenlarFxDBXFloatAnimationKeyframe::encodeWithCoder(fnd::Coder& coder) const {
    coder.requireKeyedCoding(className());
    coder.encodeFloat(value_, "value");
    coder.encodeInt64(std::int64_t(style_), "style");
}

void ComQuenlarFxDBXFloatAnimationKeyframe::initWithCoder(fnd::Coder& coder) {
    coder.requireKeyedCoding(className());
    value_ = coder.decodeFloatForKey("value");
    // Any stored number is accepted as a style. One that is neither linear nor hold makes the
    // float interpolation return 0.
    style_ = std::uint64_t(coder.decodeInt64ForKey("style"));
}

std::shared_ptr<fnd::Object> ComQuenlarFxDBXBoolAnimationKeyframe::copy() const {
    return std::make_shared<ComQuenlarFxDBXBoolAnimationKeyframe>(value_);
}

bool ComQuenlarFxDBXBoolAnimationKeyframe::isEqual(const fnd::Object& other) const {
    // There is no style to compare: a bool track holds the earlier value until the next keyframe.
    const auto* o = dynamic_cast<const ComQuenlarFxDBXBoolAnimationKeyframe*>(&other);
    return o != nullptr && o->value_ == value_;
}

void ComQuenlarFxDBXBoolAnimationKeyframe::encodeWithCoder(fnd::Coder& coder) const {
    coder.requireKeyedCoding(className());
    coder.encodeBool(value_, "value");
}

void ComQuenlarFxDBXBoolAnimationKeyframe::initWithCoder(fnd::Coder& coder) {
    coder.requireKeyedCoding(className());
    value_ = coder.decodeBoolForKey("value");
}

// ---- the track -------------------------------------------------------------------------------

std::shared_ptr<ComQuenlarFxDBXAnimation> ComQuenlarFxDBXAnimation::init() {
    // Creating a track this way is refused with a null result, which the caller has to expect.
    DXLOG("Not allowed");
    return nullptr;
}

std::string ComQuenlarFxDBXAnimation::key() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return key_;
}

void ComQuenlarFxDBXAnimation::setKey(const std::string& key) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    key_ = key;
}

// Locks only the source, so other must not yet be visible to another thread. The delegate is not
// carried over; the copy needs its own before it can answer by time.
void ComQuenlarFxDBXAnimation::copyInto(ComQuenlarFxDBXAnimation& other) const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    other.enabled_ = enabled_;
    other.key_ = key_;
    // Keyframes are cloned and not shared, so changing one in the copy leaves the source alone.
    // Null entries are dropped, and other ends up with a table even if it is an empty one.
    Table copied;
    if (keyFrames_)
        for (const auto& [n, k] : *keyFrames_)
            if (k) copied[n] = std::static_pointer_cast<ComQuenlarFxDBXAnimationKeyframe>(k->copy());
    other.keyFrames_ = std::move(copied);
}

std::shared_ptr<fnd::Object> ComQuenlarFxDBXAnimation::copy() const {
    auto c = std::make_shared<ComQuenlarFxDBXAnimation>();
    copyInto(*c);
    return c;
}

std::shared_ptr<fnd::Object> ComQuenlarFxDBXFloatAnimation::copy() const {
    // Each subclass must create its own type here: isEqual compares class names, and a base-class
    // track cannot interpolate.
    auto c = std::make_shared<ComQuenlarFxDBXFloatAnimation>();
    copyInto(*c);
    return c;
}

std::shared_ptr<fnd::Object> ComQuenlarFxDBXBoolAnimation::copy() const {
    auto c = std::make_shared<ComQuenlarFxDBXBoolAnimation>();
    copyInto(*c);
    return c;
}

bool ComQuenlarFxDBXAnimation::isEqual(const fnd::Object& other) const {
    const auto* o = dynamic_cast<const ComQuenlarFxDBXAnimation*>(&other);
    if (o == nullptr || o->className() != className()) return false;
    if (o == this) return true;
    // Taking both locks in one step avoids a deadlock when two threads compare the same pair in
    // opposite order. A track without a table differs from one whose table is empty.
    std::scoped_lock g(lock_, o->lock_);
    return enabled_ == o->enabled_ && key_ == o->key_ && keyFrames_.has_value() == o->keyFrames_.has_value() &&
           (!keyFrames_ || sameKeyframes(*keyFrames_, *o->keyFrames_));
}

void ComQuenlarFxDBXAnimation::encodeWithCoder(fnd::Coder& coder) const {
    if (!coder.allowsKeyedCoding()) DXLOG("No keyed coding supported");
    coder.requireKeyedCoding(className());
    std::lock_guard<std::recursive_mutex> g(lock_);
    coder.encodeBool(enabled_, "enabled");
    coder.encodeObject(fnd::Value(key_), "key");
    // Without a table the "keyFrames" entry is left out altogether, and initWithCoder then leaves
    // the table as it was. An empty table is written as an empty dictionary and comes back as one.
    if (keyFrames_) {
        fnd::Dictionary d;
        for (const auto& [n, k] : *keyFrames_) d[fnd::Key(static_cast<long long>(n))] = fnd::Value(k);
        coder.encodeObject(fnd::Value(std::move(d)), "keyFrames");
    }
}

// Fills the members without taking lock_, so decoding must finish before another thread can see
// the track.
void ComQuenlarFxDBXAnimation::initWithCoder(fnd::Coder& coder) {
    if (!coder.allowsKeyedCoding()) DXLOG("No keyed coding supported");
    coder.requireKeyedCoding(className());
    enabled_ = coder.decodeBoolForKey("enabled");
    key_ = coder.decodeStringForKey("key");
    const fnd::Value frames = coder.decodeObjectForKey("keyFrames");
    if (const fnd::Dictionary* d = frames.dictionary()) {
        Table t;
        // Entries that are not numbered keyframes (hostile or unknown classes) are dropped.
        for (const auto& [k, v] : *d)
            if (auto kf = v.objectAs<ComQuenlarFxDBXAnimationKeyframe>(); kf && k.isNumber()) t[k.integer()] = kf;
        keyFrames_ = std::move(t);
    }
}

std::size_t ComQuenlarFxDBXAnimation::keyframesCount() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return keyFrames_ ? keyFrames_->size() : 0;
}

// The index is a position in sample order, not a sample number: with keyframes at 0, 10 and 25,
// index 1 gives the one at 10. Each call walks the table from its start.
DBXKeyframePtr ComQuenlarFxDBXAnimation::keyframeAtIndex(long index) const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (!keyFrames_ || index < 0 || std::size_t(index) >= keyFrames_->size()) return nullptr;
    return std::next(keyFrames_->begin(), index)->second;
}

// The table is already ordered by sample number, so the result is ascending without a sort.
std::vector<std::int64_t> ComQuenlarFxDBXAnimation::sortedKeyframeNumber() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    std::vector<std::int64_t> out;
    if (keyFrames_)
        for (const auto& entry : *keyFrames_) out.push_back(entry.first);
    return out;
}

// The table is a copy but its keyframes are shared with the track. Changing one through it alters
// the track with no undo step and no animationChanged call, so edits should put a new keyframe in
// its place.
ComQuenlarFxDBXAnimation::Table ComQuenlarFxDBXAnimation::keyframes() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return keyFrames_ ? *keyFrames_ : Table{};
}

bool ComQuenlarFxDBXAnimation::hasKeyframeAtTime(CMTime time) const {
    if (delegate_ == nullptr) return false;
    const std::int64_t n = delegate_->sampleNumberAtTime(time);
    // A negative number means the time has no sample, so it cannot match a keyframe.
    if (n < 0) return false;
    std::lock_guard<std::recursive_mutex> g(lock_);
    return keyFrames_ && keyFrames_->count(n) != 0;
}

// Strictly after: with keyframes at 0, 10 and 25, sample 10 gives the time of 25, and sample 25
// gives an invalid time. The number is carried out of the locked block so that the delegate is
// called without the lock.
CMTime ComQuenlarFxDBXAnimation::nextKeyframeAfter(CMTime time) const {
    if (delegate_ == nullptr) return kCMTimeInvalid;
    const std::int64_t n = delegate_->sampleNumberAtTime(time);
    std::optional<std::int64_t> found;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (keyFrames_)
            if (auto it = keyFrames_->upper_bound(n); it != keyFrames_->end()) found = it->first;
    }
    return found ? delegate_->timeAtSampleNumber(*found) : kCMTimeInvalid;
}

// Strictly before: with keyframes at 0, 10 and 25, sample 12 gives the time of 10, sample 10 gives
// that of 0, and sample 0 gives an invalid time.
CMTime ComQuenlarFxDBXAnimation::prevKeyframeBefore(CMTime time) const {
    if (delegate_ == nullptr) return kCMTimeInvalid;
    const std::int64_t n = delegate_->sampleNumberAtTime(time);
    std::optional<std::int64_t> found;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (keyFrames_)
            if (auto it = keyFrames_->lower_bound(n); it != keyFrames_->begin()) found = std::prev(it)->first;
    }
    return found ? delegate_->timeAtSampleNumber(*found) : kCMTimeInvalid;
}

fnd::Value ComQuenlarFxDBXAnimation::valueAtTime(CMTime time) const {
    if (delegate_ == nullptr) {
        DXLOG("delegate = nil");
        return {};
    }
    const std::int64_t n = delegate_->sampleNumberAtTime(time);
    if (n < 0) return {};
    DBXKeyframePtr prev, next;
    std::int64_t prevN = 0, nextN = 0;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (!keyFrames_ || keyFrames_->empty()) return {};
        // A keyframe exactly on n counts as the previous one. With keyframes at 10 and 20, sample
        // 10 interpolates from its own start and so yields the first value, while sample 20 finds
        // no next keyframe and takes the last value as it is.
        auto it = keyFrames_->upper_bound(n);  // the next keyframe: smallest key > n
        if (it != keyFrames_->end()) next = it->second, nextN = it->first;
        if (it != keyFrames_->begin()) prev = std::prev(it)->second, prevN = std::prev(it)->first;
    }
    // Outside the keyframed range the nearest end value is held; nothing is extrapolated.
    if (prev && !next) return prev->value();
    if (next && !prev) return next->value();
    // The table is not empty here, so this is reached only when the stored pointers themselves are
    // null.
    if (!prev || !next) return {};
    // The time of sample n, not the time asked for, so values step from sample to sample.
    return interpolateBetweenKeyFrame1(*prev, delegate_->timeAtSampleNumber(prevN), *next,
                                       delegate_->timeAtSampleNumber(nextN), delegate_->timeAtSampleNumber(n));
}

fnd::Value ComQuenlarFxDBXAnimation::interpolateBetweenKeyFrame1(const ComQuenlarFxDBXAnimationKeyframe&, CMTime,
                                                                 const ComQuenlarFxDBXAnimationKeyframe&, CMTime,
                                                                 CMTime) const {
    // A plain base-class track therefore has values before its first and from its last keyframe
    // on, but none in between.
    DXLOG("overwrite");
    return {};
}

fnd::Value ComQuenlarFxDBXFloatAnimation::interpolateBetweenKeyFrame1(const ComQuenlarFxDBXAnimationKeyframe& k1,
                                                                      CMTime t1,
                                                                      const ComQuenlarFxDBXAnimationKeyframe& k2,
                                                                      CMTime t2, CMTime t) const {
    const float a = k1.value().floatValue(), b = k2.value().floatValue();
    // The earlier keyframe's style governs the whole stretch up to the next one; the style of k2
    // has no effect here.
    switch (k1.style()) {
        case kDBXKeyframeStyleLinear: {
            const double ta = CMTimeGetSeconds(t1), tb = CMTimeGetSeconds(t2), tt = CMTimeGetSeconds(t);
            const float span = b - a;
            // With 2 at 1 s and 6 at 3 s, 1.5 s gives 2 + 4 * 0.5 / 2 = 3. The result is rounded
            // to float before it is returned as a double. The two times must differ, since their
            // distance is the divisor; valueAtTime passes two different sample numbers.
            const float v = float(double(a) + double(span) * (tt - ta) / (tb - ta));
            return fnd::Value(double(v));
        }
        case kDBXKeyframeStyleHold:
            return fnd::Value(double(a));
        default:
            return fnd::Value(0.0);
    }
}

fnd::Value ComQuenlarFxDBXBoolAnimation::interpolateBetweenKeyFrame1(const ComQuenlarFxDBXAnimationKeyframe& k1,
                                                                     CMTime, const ComQuenlarFxDBXAnimationKeyframe&,
                                                                     CMTime, CMTime) const {
    return k1.value();
}

DBXKeyframePtr ComQuenlarFxDBXFloatAnimation::getNewKeyframeWithValue(const fnd::Value& value, CMTime) const {
    // A null result makes addKeyframeAtTime return false before it has changed anything. New float
    // keyframes start out linear.
    if (!value.isNumber()) return nullptr;
    return std::make_shared<ComQuenlarFxDBXFloatAnimationKeyframe>(value.floatValue(), kDBXKeyframeStyleLinear);
}

DBXKeyframePtr ComQuenlarFxDBXBoolAnimation::getNewKeyframeWithValue(const fnd::Value& value, CMTime) const {
    if (!value.isNumber()) return nullptr;
    return std::make_shared<ComQuenlarFxDBXBoolAnimationKeyframe>(value.boolValue());
}

// withTitle must contain "%@": without it, find returns npos and replace throws. For a title
// "Size" the add text becomes "add Keyframe to 'Size'". The plain text serves when there is no
// delegate or no title for the key.
std::string ComQuenlarFxDBXAnimation::titled(const char* withTitle, const char* without) const {
    std::optional<std::string> title = delegate_ ? delegate_->titleForKey(key()) : std::nullopt;
    if (!title) return without;
    std::string s = withTitle;
    s.replace(s.find("%@"), 2, *title);
    return s;
}

bool ComQuenlarFxDBXAnimation::addKeyframeAtTime(CMTime time, const fnd::Value& value) {
    if (delegate_ == nullptr) {
        DXLOG("delegate = nil");
        return false;
    }
    DBXKeyframePtr k = getNewKeyframeWithValue(value, time);
    if (!k) return false;
    const std::int64_t n = delegate_->sampleNumberAtTime(time);
    Table copy = keyframes();
    // Checked before the insertion, since it decides whether the undo action is called a change or
    // an addition. A keyframe already on this sample is replaced.
    const bool existed = copy.count(n) != 0;
    copy[n] = k;
    _undoableSetKeyframes(copy, time);
    if (fnd::UndoManager* um = delegate_->undoManager())
        um->setActionName(existed ? titled("change Keyframe in '%@'", "change Keyframe")
                                  : titled("add Keyframe to '%@'", "add Keyframe"));
    return true;
}

bool ComQuenlarFxDBXAnimation::deleteKeyframeAtTime(CMTime time) {
    if (delegate_ == nullptr) {
        DXLOG("delegate = nil");
        return false;
    }
    const std::int64_t n = delegate_->sampleNumberAtTime(time);
    Table copy = keyframes();
    // With no keyframe on this sample the method leaves before registering anything, so no empty
    // undo step appears.
    if (copy.erase(n) == 0) return false;
    _undoableSetKeyframes(copy, time);
    if (fnd::UndoManager* um = delegate_->undoManager())
        um->setActionName(titled("delete Keyframe from '%@'", "delete Keyframe"));
    return true;
}

bool ComQuenlarFxDBXAnimation::addKeyframes(const std::vector<std::pair<fnd::Value, DBXKeyframePtr>>& entries) {
    if (delegate_ == nullptr) {
        DXLOG("delegate = nil");
        return false;
    }
    Table copy = keyframes();
    // A numeric key is taken as a sample number, a boxed time goes through the delegate, and
    // entries with other keys or a null keyframe are skipped. If two entries land on one sample,
    // the later one wins.
    for (const auto& [key, k] : entries) {
        if (!k) continue;
        if (key.isInteger() || key.isReal()) {
            copy[key.integerValue()] = k;
        } else if (auto box = key.objectAs<fnd::BoxedValue>(); box && box->kind() == fnd::BoxedValue::Kind::Time) {
            copy[delegate_->sampleNumberAtTime(CMTimeFromValue(box))] = k;
        }
    }
    // The whole batch is one undo step. No time is passed, as the entries may lie anywhere, so the
    // current time stays put.
    _undoableSetKeyframes(copy, std::nullopt);
    if (fnd::UndoManager* um = delegate_->undoManager())
        um->setActionName(titled("add Keyframe(s) to '%@'", "add Keyframe(s)"));
    return true;
}

void ComQuenlarFxDBXAnimation::gotoTime(CMTime time) {
    if (delegate_ != nullptr) delegate_->gotoTime(time);
}

void ComQuenlarFxDBXAnimation::_setKeyframes(const Table& table) {
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        keyFrames_ = table;
    }
    // Called after the lock is released, so a delegate that waits for another thread reading this
    // track cannot block it.
    if (delegate_ != nullptr) delegate_->animationChanged(*this);
}

void ComQuenlarFxDBXAnimation::_undoableSetKeyframes(const Table& table, std::optional<CMTime> gotoTime) {
    // Taken before the new table goes in, since this is what undo restores. Reading and installing
    // lock separately, so edits to one track must not overlap.
    const Table old = keyframes();
    _setKeyframes(table);
    if (delegate_ == nullptr) return;
    if (fnd::UndoManager* um = delegate_->undoManager()) {
        // The weak pointer keeps the undo stack from extending the track's life; if the track is
        // gone, the action does nothing.
        std::weak_ptr<fnd::Object> weak = weak_from_this();
        um->registerUndoWithTarget(this, [weak, old, gotoTime] {
            // Undo runs through this same method, so it registers the table it replaces, and that
            // becomes the redo.
            if (auto self = std::static_pointer_cast<ComQuenlarFxDBXAnimation>(weak.lock()))
                self->_undoableSetKeyframes(old, gotoTime);
        });
    }
    // Undo and redo return here with the same time, so the user is taken back to where the edit
    // was made. The comparison spares the delegate a jump to the time it already shows.
    if (gotoTime && CMTimeCompare(*gotoTime, delegate_->currentTime()) != 0) delegate_->gotoTime(*gotoTime);
}
