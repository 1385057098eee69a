/*
 * Adds title, blend level, anchor and transform to a node, and lets the user edit the latter two
 * on the canvas. Points live in the item's local space; the total transform takes them through the
 * parents' transforms into image space. handlesAtTime supplies the handle positions that drawOSC
 * draws and hitPartsWithEvent tests, and the resulting hit info is what handleOSCEvent works on. A
 * press stores the starting state in that info, each drag recomputes from it, and the release
 * turns the whole gesture into one undo step.
 */
#include "paint/DBXOutlineItem.h"

#include <algorithm>
#include <cmath>

#include "foundation/boxed_value.h"
#include "misc/Log.h"
#include "paint/DBXContainer.h"
#include "paint/DBXTexture.h"
#include "paint/DBXUtils.h"

ComQuenlarFxDBXOutlineItem::ComQuenlarFxDBXOutlineItem() : transform_(ComQuenlarFxHGTransform::transform()) {}

void ComQuenlarFxDBXOutlineItem::logNoTitle() { DXLOG("title = nil"); }

void ComQuenlarFxDBXOutlineItem::encodeWithCoder(fnd::Coder& coder) const {
    ComQuenlarFxDBXNode::encodeWithCoder(coder);
    std::lock_guard<std::recursive_mutex> g(lock_);
    coder.encodeObject(fnd::Value(title_), "title");
    coder.encodeBool(enabled_, "enabled");
    coder.encodeFloat(mix_, "mix");
    coder.encodePoint(anchor_, "anchor");
    // A missing transform is not written; initWithCoder puts a default one in its place.
    if (transform_) coder.encodeObject(fnd::Value(transform_), "transform");
}

void ComQuenlarFxDBXOutlineItem::initWithCoder(fnd::Coder& coder) {
    ComQuenlarFxDBXNode::initWithCoder(coder);
    title_ = coder.decodeStringForKey("title");
    enabled_ = coder.decodeBoolForKey("enabled");
    // An archive without a blend level loads at full strength, 1. An absent anchor becomes {0, 0},
    // not the unset marker that setProperty uses.
    mix_ = coder.containsValueForKey("mix") ? coder.decodeFloatForKey("mix") : 1.0f;
    anchor_ = coder.containsValueForKey("anchor") ? coder.decodePointForKey("anchor") : fnd::Point{0, 0};
    auto t = coder.decodeObjectOfClass<ComQuenlarFxHGTransform>("ComQuenlarFxHGTransform", "transform");
    transform_ = t ? t : ComQuenlarFxHGTransform::transform();
}

void ComQuenlarFxDBXOutlineItem::copyFieldsTo(ComQuenlarFxDBXNode& to) const {
    ComQuenlarFxDBXNode::copyFieldsTo(to);
    // Requires that the target is an outline item too, which copy() has to ensure through
    // newInstance.
    auto& item = static_cast<ComQuenlarFxDBXOutlineItem&>(to);
    std::lock_guard<std::recursive_mutex> g(lock_);
    item.title_ = title_;
    item.enabled_ = enabled_;
    item.mix_ = mix_;
    item.anchor_ = anchor_;
    // Copied rather than shared, because transforms are changed in place and an edit of one item
    // would otherwise move the other.
    item.transform_ = transform_ ? transform_->copyTransform() : ComQuenlarFxHGTransform::transform();
}

bool ComQuenlarFxDBXOutlineItem::getProperty(const std::string& key, fnd::Value& out) const {
    // Own keys are tried first and the rest go to the base, whose false then marks the key as
    // unknown.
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
        // Anything other than a boxed point marks the anchor as unset, after which anchorAtTime
        // works out a centre again.
        anchor_ = box && box->kind() == fnd::BoxedValue::Kind::Point ? box->pointValue()
                                                                      : fnd::Point{kDBXAnchorUnset, kDBXAnchorUnset};
    } else if (key == "transform") {
        auto t = value.objectAs<ComQuenlarFxHGTransform>();
        // A null or foreign value gives a default transform, so transform_ does not become null by
        // this route.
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
    // Stores directly, with no undo and no report. That suits the steps of a drag and the computed
    // centre; an edit that the user can undo goes through setValueForKey.
    anchor_ = p;
}

bool ComQuenlarFxDBXOutlineItem::hasAnchor() const {
    // Works on one copy, so both coordinates belong to the same moment. The anchor counts as unset
    // when both hold the marker; one alone does not suffice.
    const fnd::Point a = anchor();
    return !(a.x == kDBXAnchorUnset && a.y == kDBXAnchorUnset);
}

HGTransformPtr ComQuenlarFxDBXOutlineItem::transform() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Hands out the item's own object, so changes made to it affect the item. transformAtTime
    // gives a copy to work on.
    return transform_;
}

void ComQuenlarFxDBXOutlineItem::setTransform(HGTransformPtr t) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Keeps the passed object without copying it, so a caller that wants to keep its transform
    // unchanged has to pass a copy, as the drag code does with the start transform.
    transform_ = t ? std::move(t) : ComQuenlarFxHGTransform::transform();
}

void ComQuenlarFxDBXOutlineItem::setExpanded(bool on) {
    // Collapsing an item deselects it, through setSelected so that the controller follows.
    // Expanding changes nothing here.
    if (!on) setSelected(false);
}

bool ComQuenlarFxDBXOutlineItem::isOverallEnabled() const {
    if (!enabled_) return false;
    ComQuenlarFxDBXNodeOwner* o = owner();
    // An item without an owner depends on its own flag alone.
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
        // A track result that is not a number is ignored in favour of the stored blend level.
        if (v.isNumber()) return v.floatValue();
    }
    return mix();
}

float ComQuenlarFxDBXOutlineItem::overallMixAtTime(CMTime time) {
    float m = mixAtTime(time);
    ComQuenlarFxDBXNodeOwner* o = owner();
    // Blend levels multiply along the layers: an item at 0.5 in a layer whose overall level is 0.4
    // gives 0.2.
    if (std::shared_ptr<ComQuenlarFxDBXLayer> l = o ? o->layer() : nullptr) m *= l->overallMixAtTime(time);
    return m;
}

HGTransformPtr ComQuenlarFxDBXOutlineItem::transformAtTime(CMTime) const {
    HGTransformPtr t = transform();
    // The time is not used here. The copy matters, since callers such as the drag code change the
    // result in place.
    return t ? t->copyTransform() : ComQuenlarFxHGTransform::transform();
}

HGTransformPtr ComQuenlarFxDBXOutlineItem::parentTransformAtTime(CMTime time) {
    ComQuenlarFxDBXNodeOwner* o = owner();
    // totalTransformAtTime changes the object returned here, so an owner has to hand out a
    // transform that it does not keep. This class does so by building a fresh one on each call.
    HGTransformPtr t = o ? o->totalTransformAtTime(time) : nullptr;
    return t ? t : ComQuenlarFxHGTransform::transform();
}

HGTransformPtr ComQuenlarFxDBXOutlineItem::totalTransformAtTime(CMTime time) {
    HGTransformPtr total = parentTransformAtTime(time);
    const HGTransformPtr own = transformAtTime(time);
    // The item's own transform is applied before the parents'. With a shift of 10 in x inside a
    // parent scaled by 2, local x = 1 becomes 11 and then 22.
    total->prependTransform(own.get());
    return total;
}

fnd::Value ComQuenlarFxDBXOutlineItem::defaultValueForKey(const std::string& key) {
    fnd::Value v = ComQuenlarFxDBXNode::defaultValueForKey(key);
    // A default from the base wins. Keys that end in null, such as "title", are not reset by
    // deleteAnimationForKey.
    if (!v.isNull()) return v;
    if (key == "enabled") return fnd::Value(true);
    if (key == "mix") return fnd::Value(1.0);
    return {};
}

std::optional<std::string> ComQuenlarFxDBXOutlineItem::titleForKey(const std::string& key) {
    if (auto t = ComQuenlarFxDBXNode::titleForKey(key)) return t;
    if (key == "enabled") return std::string("Enable");
    // This text reaches the undo menu: resetting the key "mix" is named "reset 'Blend Level'".
    if (key == "mix") return std::string("Blend Level");
    return std::nullopt;
}

DBXAnimationPtr ComQuenlarFxDBXOutlineItem::getNewAnimationForKey(const std::string& key) {
    if (auto t = ComQuenlarFxDBXNode::getNewAnimationForKey(key)) return t;
    if (key == "enabled") return ComQuenlarFxDBXBoolAnimation::animationWithKey(key);
    if (key == "mix") return ComQuenlarFxDBXFloatAnimation::animationWithKey(key);
    // Null means that the key cannot be animated, and animationForKey then returns null without
    // creating anything.
    return nullptr;
}

void ComQuenlarFxDBXOutlineItem::paramChanged(const fnd::Value& newValue, const fnd::Value& oldValue,
                                              const std::string& keyPath) {
    ComQuenlarFxDBXNode::paramChanged(newValue, oldValue, keyPath);
    // Frees the caches once the item is switched off. A null value, as sent when a track changes,
    // does not count as off. During undo or redo the base merely schedules its report, and this
    // line runs both now and with the delayed call, so releasing has to tolerate repetition.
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
    // A stored anchor is in local space and the result in image space, hence the mapping.
    if (hasAnchor()) return total->transformPoint(anchor());
    NSBezierPath::Ref outline = outlinePathAtTime(time);
    // The unset marker is also the answer when no anchor can be worked out: without an outline, or
    // with a transform that has no inverse.
    if (!outline || outline->isEmpty()) return {kDBXAnchorUnset, kDBXAnchorUnset};
    HGTransformPtr inverse = total->copyTransform();
    if (!inverse->invert()) return {kDBXAnchorUnset, kDBXAnchorUnset};
    const NSRect b = boundsOfMapped(outline, *inverse);
    // Local bounds at (10, 20) with a size of 100 by 40 give the centre (60, 40).
    const fnd::Point centre{b.origin.x + b.size.width / 2, b.origin.y + b.size.height / 2};
    // Asking for the anchor also stores it. From then on hasAnchor is true and the point stays put
    // when the outline changes later, until the anchor is unset again.
    setAnchor(centre);
    return total->transformPoint(centre);
}

// Gives the handle positions in image space, keyed by part number, plus the local bounds and the
// total transform under string keys. The result is empty without an outline or an inverse, so
// callers look up each part before using it.
fnd::Dictionary ComQuenlarFxDBXOutlineItem::handlesAtTime(CMTime time) {
    NSBezierPath::Ref outline = outlinePathAtTime(time);
    if (!outline || outline->isEmpty()) return {};
    HGTransformPtr total = totalTransformAtTime(time);
    HGTransformPtr inverse = total->copyTransform();
    if (!inverse->invert()) return {};
    // May store a computed anchor in the item, so even drawing or hit testing can fix the anchor
    // of an item that had none.
    const fnd::Point anchorImage = anchorAtTime(time);
    HGTransformPtr rootInverse = ComQuenlarFxHGTransform::transform();
    // Removes the root's transform, so that lengths are measured in document units rather than
    // image units. Without a usable root the default transform leaves points as they are.
    if (auto root = std::dynamic_pointer_cast<ComQuenlarFxDBXOutlineItem>(rootNode())) {
        rootInverse = root->totalTransformAtTime(time)->copyTransform();
        if (!rootInverse->invert()) rootInverse = ComQuenlarFxHGTransform::transform();
    }
    const NSRect b = boundsOfMapped(outline, *inverse);
    const fnd::Point local = inverse->transformPoint(anchorImage);
    // The rotation handle stays 64 document units from the anchor whatever the item's scale.
    const fnd::Point a = rootInverse->transformPoint(total->transformPoint(local));
    const fnd::Point a1 = rootInverse->transformPoint(total->transformPoint({local.x + 1, local.y}));
    // The length in document units of one local unit along x. For an item scaled by 2 it is 2, so
    // the 64 units become 32 local ones, which the transform stretches back to 64.
    const float k = float(std::hypot(a1.x - a.x, a1.y - a.y));
    // Positions are laid out in local space and mapped one by one at the end, so the handles turn
    // and skew with the item.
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

// ---- transform editing on the canvas ----------------------------------------------------------

namespace {

fnd::Value boxedPoint(fnd::Point p) { return fnd::Value(fnd::BoxedValue::valueWithPoint(p)); }
std::optional<fnd::Point> pointOf(const fnd::Value& v) {
    auto b = v.objectAs<fnd::BoxedValue>();
    if (!b) return std::nullopt;
    return b->pointValue();
}
HGTransformPtr inverseOf(const HGTransformPtr& t) {
    // Inverts a copy, since invert works in place. A null input counts as the default transform; a
    // null result means that there is no inverse.
    HGTransformPtr inv = t ? t->copyTransform() : ComQuenlarFxHGTransform::transform();
    return inv->invert() ? inv : nullptr;
}
// Relies on the four corner constants lying together between these two, with no other part among
// them.
bool isCorner(std::uint64_t part) { return part >= kDBXPartMinXMinY && part <= kDBXPartMaxXMaxY; }
// The corners in the order the four-point fit takes them.
constexpr int kCornerOrder[4] = {kDBXPartMinXMinY, kDBXPartMinXMaxY, kDBXPartMaxXMinY, kDBXPartMaxXMaxY};

}  // namespace

bool ComQuenlarFxDBXOutlineItem::handleOSCEvent(const ComQuenlarFxDBXOSCEvent& event, CMTime time,
                                                ComQuenlarFxDBXHitPartInfo* info) {
    // Press, drag and release of one gesture have to arrive with the same info, because the
    // starting state is kept in it.
    if (!info) return false;
    const std::uint64_t part = info->partID();
    const NSPoint image = event.locationInInputImage();
    switch (event.eventType()) {
    case kDBXOSCLeftMouseDown: {
        // Shift is read at the press and holds for the whole drag, so letting go of the key midway
        // does not switch from corner dragging to scaling.
        info->setDragInfo(fnd::Value((event.modifierFlags() & kDBXOSCShiftKeyMask) != 0), "use4PtHomography");
        HGTransformPtr startInverse = inverseOf(transformAtTime(time));
        HGTransformPtr parentInverse = inverseOf(parentTransformAtTime(time));
        // Without an inverse the mouse cannot be mapped to local space, so the gesture starts over
        // from a default transform.
        if (!startInverse || !parentInverse) {
            DBX_LOG("transform cannot be inverted");
            setTransform(ComQuenlarFxHGTransform::transform());
            startInverse = startInverse ? startInverse : ComQuenlarFxHGTransform::transform();
            parentInverse = parentInverse ? parentInverse : ComQuenlarFxHGTransform::transform();
        }
        // Undoes the parents' transform first and the item's own second, the reverse of the order
        // in which they are applied.
        auto toLocal = [&](fnd::Point p) { return startInverse->transformPoint(parentInverse->transformPoint(p)); };
        info->setDragInfo(fnd::Value(transformAtTime(time)->copyTransform()), "startTransform");
        info->setDragInfo(boxedPoint(toLocal(image)), "startMouse");
        // Runs before hasAnchor is asked, because computing the handles can store a centre as the
        // anchor, and the drag then starts from that.
        const fnd::Dictionary handles = handlesAtTime(time);
        if (hasAnchor()) {
            info->setDragInfo(boxedPoint(anchor()), "startAnchor");
        } else if (auto it = handles.find(kDBXPartAnchor); it != handles.end()) {
            if (auto p = pointOf(it->second)) info->setDragInfo(boxedPoint(toLocal(*p)), "startAnchor");
        }
        // The corners are kept in start space under their part number as text; the drag needs all
        // four for the fit.
        if (event.modifierFlags() & kDBXOSCShiftKeyMask)
            for (int c : kCornerOrder)
                if (auto it = handles.find(c); it != handles.end())
                    if (auto p = pointOf(it->second)) info->setDragInfo(boxedPoint(toLocal(*p)), std::to_string(c));
        return true;
    }
    case kDBXOSCLeftMouseDragged: {
        auto start = info->dragInfoForKey("startTransform").objectAs<ComQuenlarFxHGTransform>();
        const std::optional<fnd::Point> startMouse = pointOf(info->dragInfoForKey("startMouse"));
        // A drag without a recorded press has nothing to measure from and is declined.
        if (!start || !startMouse) return false;
        // Each drag event begins again from the start transform. Applying steps to the previous
        // result would add up rounding errors and count earlier movement twice.
        setTransform(start->copyTransform());
        HGTransformPtr working = transformAtTime(time);
        HGTransformPtr parentInverse = inverseOf(parentTransformAtTime(time));
        HGTransformPtr startInverse = inverseOf(start);
        if (!parentInverse || !startInverse) return false;
        // Mapped with the start transform rather than the current one, so mouse and startMouse
        // share one frame while the item moves. At a start scale of 2 with no parent transform, 10
        // image units give a delta of 5.
        const fnd::Point mouse = startInverse->transformPoint(parentInverse->transformPoint(image));
        const fnd::Point delta{mouse.x - startMouse->x, mouse.y - startMouse->y};
        const std::optional<fnd::Point> a = pointOf(info->dragInfoForKey("startAnchor"));
        if (part == kDBXPartBody) {
            working->translateXBy(delta.x, delta.y);
        } else if (isCorner(part) && info->dragInfoForKey("use4PtHomography").boolValue()) {
            fnd::Point src[4], dst[4];
            for (int i = 0; i < 4; ++i) {
                const std::optional<fnd::Point> p = pointOf(info->dragInfoForKey(std::to_string(kCornerOrder[i])));
                if (!p) return false;
                // Three corners map to themselves and the grabbed one moves by delta, so the fit
                // pulls a single corner. If no fit is found, the item stays at its start
                // transform.
                src[i] = dst[i] = *p;
                if (std::uint64_t(kCornerOrder[i]) == part) dst[i] = {p->x + delta.x, p->y + delta.y};
            }
            if (HGTransformPtr h = ComQuenlarFxHGTransform::homographyWithSrcPoints(src, dst))
                working->prependTransform(h.get());
        } else if (isCorner(part) && a) {
            // Each axis is guarded on its own: a press level with the anchor on an axis keeps that
            // axis unscaled rather than dividing by zero.
            const fnd::Point s = *startMouse;
            double sx = 1, sy = 1;
            if (s.x != a->x) {
                // The ratio of the distances from the anchor, now and at the press. With the
                // anchor at 50, a press at 100 and the mouse at 125 it is 75 / 50 = 1.5.
                sx = (mouse.x - a->x) / (s.x - a->x);
                if (s.y != a->y) sy = (mouse.y - a->y) / (s.y - a->y);
            }
            // With the Alternate key both axes take the larger factor, so the proportions are
            // kept: 1.5 and 1.2 become 1.5 and 1.5.
            if (event.modifierFlags() & kDBXOSCAlternateKeyMask) sx = sy = std::max(sx, sy);
            if (std::isfinite(sx) && std::isfinite(sy)) {
                auto scale = ComQuenlarFxHGTransform::transform();
                scale->scaleXBy(sx, sy);
                // Moves the origin so that scaling happens about the anchor and not about the
                // local zero point. It is prepended because the factors were measured in local
                // space.
                scale->moveOriginByX(-a->x, -a->y);
                working->prependTransform(scale.get());
            }
        } else if (part == kDBXPartAnchor && a) {
            // Added to the anchor at the press, not to the current one, so repeated events do not
            // accumulate. The transform stays at its start value.
            setAnchor({a->x + delta.x, a->y + delta.y});
        } else if (part == kDBXPartRotation && a) {
            // The angle is measured after the start transform, in the parent's space, where uneven
            // scaling of the item cannot distort it. That is also why the rotation is appended
            // rather than prepended.
            const fnd::Point A = start->transformPoint(*a), S = start->transformPoint(*startMouse),
                             M = start->transformPoint(mouse);
            // The arguments are x before y, so angles run from the y axis, and start minus current
            // gives the turn. With A at the origin, S at (1, 0) and M at (0, 1) it is pi/2 - 0, a
            // quarter turn from x towards y.
            const double angle = std::atan2(S.x - A.x, S.y - A.y) - std::atan2(M.x - A.x, M.y - A.y);
            auto rot = ComQuenlarFxHGTransform::transform();
            rot->rotateByRadians(angle);
            rot->moveOriginByX(-A.x, -A.y);
            working->appendTransform(rot.get());
        }
        // The working transform is a copy, so the result has to be stored. setTransform reports
        // nothing, hence the explicit request to render.
        setTransform(working);
        if (ComQuenlarFxDBXNodeOwner* o = owner()) o->setNeedsRender();
        return true;
    }
    case kDBXOSCLeftMouseUp: {
        std::string verb;
        if (part == kDBXPartBody) verb = "move";
        else if (isCorner(part)) verb = info->dragInfoForKey("use4PtHomography").boolValue() ? "move Corner" : "scale";
        else if (part == kDBXPartRotation) verb = "rotate";
        if (!verb.empty()) {
            auto start = info->dragInfoForKey("startTransform").objectAs<ComQuenlarFxHGTransform>();
            if (!start) return false;
            // The final transform is saved, the start one put back, and the final one set by key.
            // setValueForKey thus records the state before the drag as the old value, and one undo
            // reverts the whole gesture.
            HGTransformPtr current = transformAtTime(time);
            setTransform(start->copyTransform());
            setValueForKey(fnd::Value(current), "transform");
            if (fnd::UndoManager* u = undoManager()) u->setActionName(verb + " '" + title() + "'");
            return true;
        }
        if (part == kDBXPartAnchor) {
            const std::optional<fnd::Point> a = pointOf(info->dragInfoForKey("startAnchor"));
            if (!a) return false;
            // The same exchange as for the transform: back to the starting anchor first, so that
            // this is what undo restores.
            const fnd::Point current = anchor();
            setAnchor(*a);
            setValueForKey(boxedPoint(current), "anchor");
            if (fnd::UndoManager* u = undoManager()) u->setActionName("move Anchor '" + title() + "'");
            return true;
        }
        return false;
    }
    default:
        return false;
    }
}

bool ComQuenlarFxDBXOutlineItem::populateContextMenu(NSMenu& menu, const ComQuenlarFxDBXOSCEvent*, CMTime) {
    NSMenuItem::Ref item = menu.addItemWithTitle("Reset Transform", "resetTransformAction:", "");
    // Weak, because the menu may outlive the item; choosing the entry then does nothing.
    std::weak_ptr<fnd::Object> self = weak_from_this();
    item->setActionHandler("resetTransformAction:", [self](NSObject*) {
        if (auto me = std::dynamic_pointer_cast<ComQuenlarFxDBXOutlineItem>(self.lock())) me->resetTransformAction();
    });
    // The entry is its own target, since the handler for the action is installed on the entry
    // itself.
    item->setTarget(item.get());
    return true;
}

void ComQuenlarFxDBXOutlineItem::resetTransformAction() {
    // Set by key rather than through setTransform, so that the reset can be undone and is
    // reported.
    setValueForKey(fnd::Value(ComQuenlarFxHGTransform::transform()), "transform");
    if (fnd::UndoManager* u = undoManager()) u->setActionName("reset Transform");
}

// ---- canvas drawing ---------------------------------------------------------------------------

NSColor::Ref ComQuenlarFxDBXOutlineItem::outlineColor() const { return NSColor::colorWithCalibratedRed(0.9, 0.9, 0.9, 1.0); }

namespace {

// A handle image of the bundle: a texture for the canvas's OpenGL context, and the same pixels as an
// image for drawing without one.
struct HandleImage {
    DBXImageTexturePtr texture;
    NSImage::Ref image;
    NSSize size{};
    // The texture stands for the whole: loadHandleImage returns an empty object unless the pixels
    // could be read as well.
    explicit operator bool() const { return texture != nullptr; }
};

HandleImage loadHandleImage(const char* name, const char* missing) {
    HandleImage h;
    const std::string path = ComQuenlarFxDBXUtils::pathForResource(name, "pdf");
    // Bitmaps here run bottom row first, so the artwork is upright without flipping the texture.
    h.texture = path.empty() ? nullptr : ComQuenlarFxDBXImageTexture::initWithImagePath(path);
    const std::vector<std::uint8_t>& px = h.texture ? h.texture->getBitmap() : std::vector<std::uint8_t>{};
    // An unknown path, a texture that failed to load and an empty bitmap all end here. drawOSC
    // then draws plain shapes instead of the artwork.
    if (px.empty()) {
        DXLOG(missing);
        return {};
    }
    const CGSize s = h.texture->size();
    const NSInteger w = NSInteger(s.width), ht = NSInteger(s.height);
    auto rep = NSBitmapImageRep::initWithBitmapDataPlanes(nullptr, w, ht, 8, 4, true, false, NSDeviceRGBColorSpace);
    // Reverses the rows, as the bitmap image expects the top row first: with 3 rows, row 0 is read
    // from source row 2. The target may pad its rows, so its own bytesPerRow sets the step there.
    for (NSInteger y = 0; y < ht; ++y)
        std::copy_n(px.data() + std::size_t(ht - 1 - y) * std::size_t(w) * 4, std::size_t(w) * 4,
                    rep->bitmapData() + std::size_t(y) * std::size_t(rep->bytesPerRow()));
    h.image = NSImage::imageWithBitmap(rep);
    h.size = {s.width, s.height};
    return h;
}

const HandleImage& boundsHandleImage() {
    // Loaded on first use and kept for the life of the process. A failed load is kept too, so the
    // message is logged once and not on every draw.
    static const HandleImage h = loadHandleImage("DBXOutlineBoundsHandle", "Could not find sOutlineBoundsHandleTex");
    return h;
}
const HandleImage& anchorHandleImage() {
    static const HandleImage h = loadHandleImage("DBXAnchorHandle", "Could not find sAnchorHandleTex");
    return h;
}

}  // namespace

// Draws in one of two passes chosen by the option "drawHandles": the outline with the line to the
// rotation handle, or the handles themselves. Keeping them apart lets a caller put the handles
// above other outlines.
void ComQuenlarFxDBXOutlineItem::drawOSC(ComQuenlarFxDBXOSCDrawingApi& canvas, CMTime time, const DBXNodeArray& selection,
                                         const fnd::Dictionary& options) {
    if (!isEnabled()) return;
    const bool selected = std::any_of(selection.begin(), selection.end(), [this](const DBXNodePtr& n) { return n.get() == this; });
    ComQuenlarFxDBXNodeControllerApi* c = controller();
    // Without a controller the tool counts as 1, so selected items still show their handles.
    const bool selectTool = (c ? c->tool() : 1) == 1;
    auto opt = options.find("drawHandles");
    const bool handlesPass = opt != options.end() && opt->second.boolValue();
    NSColor::Ref colour = outlineColor();
    const fnd::Dictionary handles = handlesAtTime(time);
    // Gives a handle's place on screen, or nothing if the handle is not there, as when the item
    // has no outline.
    auto viewPoint = [&](int part) -> std::optional<NSPoint> {
        auto it = handles.find(part);
        if (it == handles.end()) return std::nullopt;
        auto box = it->second.objectAs<fnd::BoxedValue>();
        if (!box) return std::nullopt;
        return canvas.imageToViewPt(box->pointValue());
    };
    if (handlesPass) {
        if (!selectTool || !selected) return;
        std::uint64_t hovered = 0;
        // The hover information may concern another item, so its part counts only if the node is
        // this one.
        if (auto pi = options.find("partInfo"); pi != options.end())
            if (auto info = pi->second.objectAs<ComQuenlarFxDBXHitPartInfo>(); info && info->node().get() == this)
                hovered = info->partID();
        // Textures need a current OpenGL context. Without one the same pixels are drawn as an
        // image, and without artwork a circle marks the anchor and a square the other parts.
        const bool throughGL = CGLGetCurrentContext() != nullptr;
        double rgba[4] = {1, 1, 1, 1};
        colour->getComponents(rgba);
        // Walks the part numbers from the first corner to the rotation handle and skips those that
        // have no position.
        for (int part = kDBXPartMinXMinY; part <= kDBXPartRotation; ++part) {
            std::optional<NSPoint> p = viewPoint(part);
            if (!p) continue;
            // The handle under the mouse is drawn larger: the plain 8 unit shape grows to 11.2.
            const double grow = std::uint64_t(part) == hovered ? 1.4 : 1.0;
            const HandleImage& image = part == kDBXPartAnchor ? anchorHandleImage() : boundsHandleImage();
            const NSSize size = image ? NSSize{image.size.width * grow, image.size.height * grow} : NSSize{8 * grow, 8 * grow};
            // On whole pixels, so that the artwork is drawn crisp rather than resampled.
            const NSRect r = NSMakeRect(std::round(p->x - size.width / 2), std::round(p->y - size.height / 2), size.width, size.height);
            if (image && throughGL) {
                glLineWidth(1);
                glColor4d(rgba[0], rgba[1], rgba[2], rgba[3]);
                image.texture->drawWithBounds(CGRectMake(r.origin.x, r.origin.y, r.size.width, r.size.height));
                // Back to white, because the current colour would tint textures drawn later.
                glColor4d(1, 1, 1, 1);
            } else if (image) {
                image.image->drawInRect(r, NSZeroRect, NSCompositingOperationSourceOver, 1.0);
            } else {
                NSBezierPath::Ref h = part == kDBXPartAnchor ? NSBezierPath::bezierPathWithOvalInRect(r) : NSBezierPath::bezierPathWithRect(r);
                h->setLineWidth(1);
                colour->setStroke();
                h->stroke();
            }
        }
    } else {
        NSBezierPath::Ref outline = outlinePathBoundsAtTime(time);
        if (outline && !outline->isEmpty()) {
            // The transform changes the path in place, so it is applied to a copy and the path
            // from outlinePathBoundsAtTime keeps its image coordinates.
            NSBezierPath::Ref path = outline->copyPath();
            path->transformUsingAffineTransform(canvas.imageToViewTransform());
            ComQuenlarFxDBXUtils::strokeOverlayPath(*path, *colour, outlineLineWidth(), selected ? 0xFFFF : 0x0F0F);
            if (selectTool && selected) {
                std::optional<NSPoint> a = viewPoint(kDBXPartAnchor), r = viewPoint(kDBXPartRotation);
                if (a && r) {
                    NSBezierPath::Ref line = NSBezierPath::bezierPath();
                    line->moveToPoint(*a);
                    line->lineToPoint(*r);
                    ComQuenlarFxDBXUtils::strokeOverlayPath(*line, *colour, outlineLineWidth());
                }
            }
        }
    }
    NSColor::whiteColor()->set();
}

// Lists the parts of this item under the event, with handles before the body. Overlapping handles
// are all reported, and the order shows which comes first. A disabled item cannot be hit.
std::vector<DBXHitPartInfoPtr> ComQuenlarFxDBXOutlineItem::hitPartsWithEvent(const ComQuenlarFxDBXOSCEvent& event, CMTime time) {
    std::vector<DBXHitPartInfoPtr> out;
    if (!isEnabled()) return out;
    const NSPoint at = event.locationInInputImage();
    ComQuenlarFxDBXOSCDrawingApi* canvas = event.drawing();
    const auto self = std::static_pointer_cast<ComQuenlarFxDBXNode>(shared_from_this());
    auto hit = [&](std::uint64_t part) {
        DBXHitPartInfoPtr info = ComQuenlarFxDBXHitPartInfo::infoWithNode(self);
        info->setPartID(part);
        out.push_back(info);
    };
    // Handles are grabbed within their drawn size on screen (image units without a canvas).
    const double reach = 6;
    // Compared in view units, so the reach stays the same at each zoom. At a zoom of 4 the 6 units
    // cover 1.5 image units.
    const NSPoint atView = canvas ? canvas->imageToViewPt(at) : at;
    const fnd::Dictionary handles = handlesAtTime(time);
    // Runs downwards, so where handles overlap on a small item the rotation handle is listed
    // first.
    for (int part = kDBXPartRotation; part >= kDBXPartMinXMinY; --part) {
        auto it = handles.find(part);
        if (it == handles.end()) continue;
        auto box = it->second.objectAs<fnd::BoxedValue>();
        if (!box) continue;
        const NSPoint p = canvas ? canvas->imageToViewPt(box->pointValue()) : box->pointValue();
        if (std::fabs(p.x - atView.x) <= reach && std::fabs(p.y - atView.y) <= reach) hit(std::uint64_t(part));
    }
    NSBezierPath::Ref body = outlinePathBoundsAtTime(time);
    // The bounds path is preferred because it is what drawOSC strokes; the outline itself serves
    // when there is none.
    if (!body || body->isEmpty()) body = outlinePathAtTime(time);
    // Tested in image space, where these paths live, and added last so that a handle lying on the
    // body comes before it.
    if (body && !body->isEmpty() && body->containsPoint(at)) hit(kDBXPartBody);
    return out;
}
