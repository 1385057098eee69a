#include "paint/DBXOutlineItem.h"

#include <cmath>

#include "foundation/boxed_value.h"
#include "misc/Log.h"
#include "paint/DBXContainer.h"

ComQuenlarFxDBXOutlineItem::ComQuenlarFxDBXOutlineItem() : transform_(ComQuenlarFxHGTransform::transform()) {}

void ComQuenlarFxDBXOutlineItem::logNoTitle() { DXLOG("title = nil"); }

void ComQuenlarFxDBXOutlineItem::encodeWithCoder(fnd::Coder& coder) const {
    ComQuenlarFxDBXNode::encodeWithCoder(coder);
    std::lock_guard<std::recursive_mutex> g(lock_);
    coder.encodeObject(fnd::Value(title_), "title");
    coder.encodeBool(enabled_, "enabled");
    coder.encodeFloat(mix_, "mix");
    coder.encodePoint(anchor_, "anchor");
    if (transform_) coder.encodeObject(fnd::Value(transform_), "transform");
}

void ComQuenlarFxDBXOutlineItem::initWithCoder(fnd::Coder& coder) {
    ComQuenlarFxDBXNode::initWithCoder(coder);
    title_ = coder.decodeStringForKey("title");
    enabled_ = coder.decodeBoolForKey("enabled");
    mix_ = coder.containsValueForKey("mix") ? coder.decodeFloatForKey("mix") : 1.0f;
    anchor_ = coder.containsValueForKey("anchor") ? coder.decodePointForKey("anchor") : fnd::Point{0, 0};
    auto t = coder.decodeObjectOfClass<ComQuenlarFxHGTransform>("ComQuenlarFxHGTransform", "transform");
    transform_ = t ? t : ComQuenlarFxHGTransform::transform();
}

void ComQuenlarFxDBXOutlineItem::copyFieldsTo(ComQuenlarFxDBXNode& to) const {
    ComQuenlarFxDBXNode::copyFieldsTo(to);
    auto& item = static_cast<ComQuenlarFxDBXOutlineItem&>(to);
    std::lock_guard<std::recursive_mutex> g(lock_);
    item.title_ = title_;
    item.enabled_ = enabled_;
    item.mix_ = mix_;
    item.anchor_ = anchor_;
    item.transform_ = transform_ ? transform_->copyTransform() : ComQuenlarFxHGTransform::transform();
}

bool ComQuenlarFxDBXOutlineItem::getProperty(const std::string& key, fnd::Value& out) const {
    if (key == "title") out = fnd::Value(title_);
    else if (key == "enabled") out = fnd::Value(enabled_);
    else if (key == "mix") out = fnd::Value(double(mix_));
    else if (key == "anchor") out = fnd::Value(fnd::BoxedValue::valueWithPoint(anchor_));
    else if (key == "transform") out = transform_ ? fnd::Value(transform_) : fnd::Value();
    else if (key == "underConstruction") out = fnd::Value(underConstruction_);
    else return ComQuenlarFxDBXNode::getProperty(key, out);
    return true;
}

bool ComQuenlarFxDBXOutlineItem::setProperty(const std::string& key, const fnd::Value& value) {
    if (key == "title") {
        // The title is never none; a null value keeps an empty one.
        title_ = value.stringValue();
    } else if (key == "enabled") {
        enabled_ = value.boolValue();
    } else if (key == "mix") {
        mix_ = value.floatValue();
    } else if (key == "anchor") {
        auto box = value.objectAs<fnd::BoxedValue>();
        anchor_ = box && box->kind() == fnd::BoxedValue::Kind::Point ? box->pointValue()
                                                                      : fnd::Point{kDBXAnchorUnset, kDBXAnchorUnset};
    } else if (key == "transform") {
        auto t = value.objectAs<ComQuenlarFxHGTransform>();
        transform_ = t ? t : ComQuenlarFxHGTransform::transform();
    } else if (key == "underConstruction") {
        underConstruction_ = value.boolValue();
    } else {
        return ComQuenlarFxDBXNode::setProperty(key, value);
    }
    return true;
}

fnd::Point ComQuenlarFxDBXOutlineItem::anchor() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return anchor_;
}

void ComQuenlarFxDBXOutlineItem::setAnchor(fnd::Point p) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    anchor_ = p;
}

bool ComQuenlarFxDBXOutlineItem::hasAnchor() const {
    const fnd::Point a = anchor();
    return !(a.x == kDBXAnchorUnset && a.y == kDBXAnchorUnset);
}

HGTransformPtr ComQuenlarFxDBXOutlineItem::transform() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return transform_;
}

void ComQuenlarFxDBXOutlineItem::setTransform(HGTransformPtr t) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    transform_ = t ? std::move(t) : ComQuenlarFxHGTransform::transform();
}

void ComQuenlarFxDBXOutlineItem::setExpanded(bool on) {
    if (!on) setSelected(false);
}

bool ComQuenlarFxDBXOutlineItem::isOverallEnabled() const {
    if (!enabled_) return false;
    ComQuenlarFxDBXNodeOwner* o = owner();
    return o == nullptr || o->isOverallEnabled();
}

float ComQuenlarFxDBXOutlineItem::mixAtTime(CMTime time) const {
    DBXAnimationPtr track;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (const auto& a = animations())
            if (auto it = a->find("mix"); it != a->end()) track = it->second.objectAs<ComQuenlarFxDBXAnimation>();
    }
    if (track && track->isEnabled()) {
        const fnd::Value v = track->valueAtTime(time);
        if (v.isNumber()) return v.floatValue();
    }
    return mix();
}

float ComQuenlarFxDBXOutlineItem::overallMixAtTime(CMTime time) {
    float m = mixAtTime(time);
    ComQuenlarFxDBXNodeOwner* o = owner();
    if (std::shared_ptr<ComQuenlarFxDBXLayer> l = o ? o->layer() : nullptr) m *= l->overallMixAtTime(time);
    return m;
}

HGTransformPtr ComQuenlarFxDBXOutlineItem::transformAtTime(CMTime) const {
    HGTransformPtr t = transform();
    return t ? t->copyTransform() : ComQuenlarFxHGTransform::transform();
}

HGTransformPtr ComQuenlarFxDBXOutlineItem::parentTransformAtTime(CMTime time) {
    ComQuenlarFxDBXNodeOwner* o = owner();
    HGTransformPtr t = o ? o->totalTransformAtTime(time) : nullptr;
    return t ? t : ComQuenlarFxHGTransform::transform();
}

HGTransformPtr ComQuenlarFxDBXOutlineItem::totalTransformAtTime(CMTime time) {
    HGTransformPtr total = parentTransformAtTime(time);
    const HGTransformPtr own = transformAtTime(time);
    total->prependTransform(own.get());
    return total;
}

fnd::Value ComQuenlarFxDBXOutlineItem::defaultValueForKey(const std::string& key) {
    fnd::Value v = ComQuenlarFxDBXNode::defaultValueForKey(key);
    if (!v.isNull()) return v;
    if (key == "enabled") return fnd::Value(true);
    if (key == "mix") return fnd::Value(1.0);
    return {};
}

std::optional<std::string> ComQuenlarFxDBXOutlineItem::titleForKey(const std::string& key) {
    if (auto t = ComQuenlarFxDBXNode::titleForKey(key)) return t;
    if (key == "enabled") return std::string("Enable");
    if (key == "mix") return std::string("Blend Level");
    return std::nullopt;
}

DBXAnimationPtr ComQuenlarFxDBXOutlineItem::getNewAnimationForKey(const std::string& key) {
    if (auto t = ComQuenlarFxDBXNode::getNewAnimationForKey(key)) return t;
    if (key == "enabled") return ComQuenlarFxDBXBoolAnimation::animationWithKey(key);
    if (key == "mix") return ComQuenlarFxDBXFloatAnimation::animationWithKey(key);
    return nullptr;
}

void ComQuenlarFxDBXOutlineItem::paramChanged(const fnd::Value& newValue, const fnd::Value& oldValue,
                                              const std::string& keyPath) {
    ComQuenlarFxDBXNode::paramChanged(newValue, oldValue, keyPath);
    if (keyPath == "enabled" && !newValue.isNull() && !newValue.boolValue()) releaseResources();
}

void ComQuenlarFxDBXOutlineItem::paramChangedInParentNode(const fnd::Value& newValue, const fnd::Value& oldValue,
                                                          const std::string& keyPath, ComQuenlarFxDBXNode& parent) {
    ComQuenlarFxDBXNode::paramChangedInParentNode(newValue, oldValue, keyPath, parent);
    // A disabled parent frees the caches of everything under it.
    if (keyPath == "enabled" && !newValue.isNull() && !newValue.boolValue()) releaseResources();
}

// ---- anchor and handles ----------------------------------------------------------------------

namespace {

NSRect boundsOfMapped(const NSBezierPath::Ref& outline, const ComQuenlarFxHGTransform& inverse) {
    NSBezierPath::Ref local = inverse.transformBezierPath(outline.get());
    return local && !local->isEmpty() ? local->bounds() : NSRect{};
}

}  // namespace

fnd::Point ComQuenlarFxDBXOutlineItem::anchorAtTime(CMTime time) {
    HGTransformPtr total = totalTransformAtTime(time);
    if (hasAnchor()) return total->transformPoint(anchor());
    NSBezierPath::Ref outline = outlinePathAtTime(time);
    if (!outline || outline->isEmpty()) return {kDBXAnchorUnset, kDBXAnchorUnset};
    HGTransformPtr inverse = total->copyTransform();
    if (!inverse->invert()) return {kDBXAnchorUnset, kDBXAnchorUnset};
    const NSRect b = boundsOfMapped(outline, *inverse);
    const fnd::Point centre{b.origin.x + b.size.width / 2, b.origin.y + b.size.height / 2};
    setAnchor(centre);
    return total->transformPoint(centre);
}

fnd::Dictionary ComQuenlarFxDBXOutlineItem::handlesAtTime(CMTime time) {
    NSBezierPath::Ref outline = outlinePathAtTime(time);
    if (!outline || outline->isEmpty()) return {};
    HGTransformPtr total = totalTransformAtTime(time);
    HGTransformPtr inverse = total->copyTransform();
    if (!inverse->invert()) return {};
    const fnd::Point anchorImage = anchorAtTime(time);
    HGTransformPtr rootInverse = ComQuenlarFxHGTransform::transform();
    if (auto root = std::dynamic_pointer_cast<ComQuenlarFxDBXOutlineItem>(rootNode())) {
        rootInverse = root->totalTransformAtTime(time)->copyTransform();
        if (!rootInverse->invert()) rootInverse = ComQuenlarFxHGTransform::transform();
    }
    const NSRect b = boundsOfMapped(outline, *inverse);
    const fnd::Point local = inverse->transformPoint(anchorImage);
    // The rotation handle stays 64 document units from the anchor whatever the item's scale.
    const fnd::Point a = rootInverse->transformPoint(total->transformPoint(local));
    const fnd::Point a1 = rootInverse->transformPoint(total->transformPoint({local.x + 1, local.y}));
    const float k = float(std::hypot(a1.x - a.x, a1.y - a.y));
    const std::pair<int, fnd::Point> parts[] = {
        {kDBXPartMinXMinY, {b.origin.x, b.origin.y}},
        {kDBXPartMaxXMinY, {b.origin.x + b.size.width, b.origin.y}},
        {kDBXPartMinXMaxY, {b.origin.x, b.origin.y + b.size.height}},
        {kDBXPartMaxXMaxY, {b.origin.x + b.size.width, b.origin.y + b.size.height}},
        {kDBXPartAnchor, local},
        {kDBXPartRotation, {local.x + kDBXRotationHandleDistance / double(k), local.y}},
    };
    fnd::Dictionary out{{"outlineBounds", fnd::Value(fnd::BoxedValue::valueWithRect(b))},
                        {"overallTransform", fnd::Value(total)}};
    for (const auto& [part, p] : parts) out[part] = fnd::Value(fnd::BoxedValue::valueWithPoint(total->transformPoint(p)));
    return out;
}
