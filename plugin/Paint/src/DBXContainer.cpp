/*
 * Keeps an ordered tree of paint nodes and runs rendering, masks, outlines, hit tests and change
 * notices over it. Edits such as insertChildren, removeChildren and moveChildren alter a copy of
 * the child list and hand it to commitChildren, which sets it by key; setProperty routes that key
 * to setChildren, where owner links and the outline are brought up to date. Redraw requests climb
 * the owner links to the root, which passes them to its controller, while time and parameter
 * changes run down through the children. The child list is shared state behind a recursive lock,
 * so traversals work on a snapshot.
 */
#include "paint/DBXContainer.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "foundation/boxed_value.h"
#include "misc/Log.h"

namespace {

fnd::Value arrayValue(const DBXNodeArray& nodes) {
    fnd::Array a;
    a.reserve(nodes.size());
    for (const auto& n : nodes) a.emplace_back(n);
    return fnd::Value(std::move(a));
}

// The nodes of an array value; other entries (null markers of unknown classes, foreign objects) are dropped.
DBXNodeArray nodesOf(const fnd::Value& v) {
    // A value that holds no array gives an empty list rather than an error, so setting "children"
    // to such a value empties the container.
    DBXNodeArray out;
    if (const fnd::Array* a = v.array())
        for (const auto& e : *a)
            if (auto n = e.objectAs<ComQuenlarFxDBXNode>()) out.push_back(n);
    return out;
}

// Compares addresses, not contents: a copy of a node counts as a different node.
bool contains(const DBXNodeArray& nodes, const ComQuenlarFxDBXNode* n) {
    return std::any_of(nodes.begin(), nodes.end(), [n](const DBXNodePtr& p) { return p.get() == n; });
}

// A child takes part in rendering only if it is an enabled outline item that also implements the
// render interface. Callers dereference their own cast to that interface without a null check, so
// they must call this first.
bool isRendering(const DBXNodePtr& child) {
    auto* item = dynamic_cast<ComQuenlarFxDBXOutlineItem*>(child.get());
    return item != nullptr && item->isEnabled() && dynamic_cast<ComQuenlarFxDBXRenderApi*>(child.get()) != nullptr;
}

}  // namespace

// ---- container -------------------------------------------------------------------------------

void ComQuenlarFxDBXContainer::adoptChildren(const DBXNodeArray& children) {
    // Null entries are skipped, so other methods can call through each stored child without
    // testing it. The list is built before the lock is taken and then swapped in whole. Unlike
    // setChildren, this tells no controller, which suits a copy that is still being filled.
    DBXNodeArray kept;
    for (const auto& c : children) {
        if (!c) continue;
        c->setOwner(nullptr);
        c->setOwner(shared_from_this());
        kept.push_back(c);
    }
    std::lock_guard<std::recursive_mutex> g(lock_);
    children_ = std::move(kept);
}

void ComQuenlarFxDBXContainer::encodeWithCoder(fnd::Coder& coder) const {
    ComQuenlarFxDBXOutlineItem::encodeWithCoder(coder);
    coder.encodeObject(arrayValue(children()), "children");
}

void ComQuenlarFxDBXContainer::initWithCoder(fnd::Coder& coder) {
    ComQuenlarFxDBXOutlineItem::initWithCoder(coder);
    // Decoding finishes before the lock is taken; only the assignment and the owner links happen
    // under it.
    const DBXNodeArray decoded = nodesOf(coder.decodeObjectForKey("children"));
    // The owner link needs this container's shared pointer, which exists only once decoding made it;
    // decoding runs on an instance the registry made, so it is already shared.
    std::lock_guard<std::recursive_mutex> g(lock_);
    children_ = decoded;
    for (const auto& c : children_) c->setOwner(shared_from_this());
}

// The copy is deep: each child is duplicated through copyNode and the duplicates are owned by the
// new container, so editing one tree leaves the other's child list alone. The static_cast requires
// the destination to be a container as well.
void ComQuenlarFxDBXContainer::copyFieldsTo(ComQuenlarFxDBXNode& to) const {
    ComQuenlarFxDBXOutlineItem::copyFieldsTo(to);
    auto& c = static_cast<ComQuenlarFxDBXContainer&>(to);
    DBXNodeArray copies;
    for (const auto& child : children()) copies.push_back(child->copyNode());
    c.adoptChildren(copies);
}

// Keys not handled here fall through to the base class, whose result tells the caller whether the
// key was known. Layer and root put their own keys in front of this chain in the same way.
bool ComQuenlarFxDBXContainer::getProperty(const std::string& key, fnd::Value& out) const {
    if (key == "children") out = arrayValue(children_);
    else if (key == "expanded") out = fnd::Value(expanded_);
    else return ComQuenlarFxDBXOutlineItem::getProperty(key, out);
    return true;
}

bool ComQuenlarFxDBXContainer::setProperty(const std::string& key, const fnd::Value& value) {
    if (key == "children") setChildren(nodesOf(value));
    else if (key == "expanded") setExpanded(value.boolValue());
    else return ComQuenlarFxDBXOutlineItem::setProperty(key, value);
    return true;
}

// Returns a copy of the list. A caller can then loop without holding the lock, and a callback that
// edits the children cannot invalidate the loop; the shared pointers also keep each node alive
// until the loop ends.
DBXNodeArray ComQuenlarFxDBXContainer::children() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return children_;
}

void ComQuenlarFxDBXContainer::setChildren(const DBXNodeArray& next) {
    // The lock is held through the controller call at the end. That call can come back into
    // children() on the same thread while the outline reloads, which would deadlock with a plain
    // mutex.
    std::lock_guard<std::recursive_mutex> g(lock_);
    // The previous list is kept so that owners change only where membership does. Going from [A,
    // B] to [B, C] clears the owner of A, sets the owner of C and leaves B untouched.
    const DBXNodeArray old = children_;
    for (const auto& c : old)
        if (!contains(next, c.get())) c->setOwner(nullptr);
    children_.clear();
    for (const auto& c : next)
        if (c) children_.push_back(c);
    // Runs after the loop that detaches dropped nodes, and skips those present before, since their
    // owner link already points here.
    for (const auto& c : children_)
        if (!contains(old, c.get())) c->setOwner(shared_from_this());
    // isExpanded: the root is always expanded whatever its stored flag.
    if (isExpanded())
        if (ComQuenlarFxDBXNodeControllerApi* ctl = controller()) ctl->nodesLayoutChanged(this);
}

// Goes by key instead of calling setChildren directly, so a structural edit takes the same route
// as any other property change. The edit methods call this once per operation, with the complete
// new list.
void ComQuenlarFxDBXContainer::commitChildren(const DBXNodeArray& children) {
    setValueForKey(arrayValue(children), "children");
}

void ComQuenlarFxDBXContainer::replaceChild(const DBXNodePtr& oldChild, const DBXNodePtr& newChild) {
    if (!oldChild) return DBX_LOG("oldChild = nil");
    if (!newChild) return DBX_LOG("newChild = nil");
    // Works on a copy, so an unknown oldChild leaves the container unchanged and nothing is
    // committed.
    DBXNodeArray next = children();
    auto it = std::find(next.begin(), next.end(), oldChild);
    if (it == next.end()) return DBX_LOG("oldChild was not found");
    *it = newChild;
    commitChildren(next);
}

// The last child serves as the anchor. An empty container has none and passes null, which
// insertChildren takes as the front, the same place as the end here.
void ComQuenlarFxDBXContainer::appendChildren(const DBXNodeArray* children) {
    const DBXNodeArray current = this->children();
    insertChildren(children, current.empty() ? nullptr : current.back());
}

void ComQuenlarFxDBXContainer::insertChildren(const DBXNodeArray* children, const DBXNodePtr& afterChild) {
    if (children == nullptr) return DBX_LOG("children = nil");
    DBXNodeArray next = this->children();
    // The front is the default position, used both when no anchor is given and when the anchor is
    // not a child of this container. With children [A, B], inserting X after A gives [A, X, B],
    // and with a null anchor [X, A, B].
    auto at = next.begin();
    if (afterChild)
        if (auto it = std::find(next.begin(), next.end(), afterChild); it != next.end()) at = it + 1;
    next.insert(at, children->begin(), children->end());
    commitChildren(next);
}

void ComQuenlarFxDBXContainer::removeChildren(const DBXNodeArray* children) {
    if (children == nullptr) return DBX_LOG("children = nil");
    DBXNodeArray next = this->children();
    // Matches by address and keeps the order of the remaining children. Nodes in the argument that
    // are not children here have no effect.
    next.erase(std::remove_if(next.begin(), next.end(), [&](const DBXNodePtr& c) { return contains(*children, c.get()); }),
               next.end());
    commitChildren(next);
}

// Moves nodes one at a time, each landing behind the one before it, so the block keeps the order
// of the array. With children [A, B, C, D], moving [A, B] after D gives [B, C, D, A] and then [C,
// D, A, B]. The work is done on a copy and committed once.
void ComQuenlarFxDBXContainer::moveChildren(const DBXNodeArray& moving, const DBXNodePtr& afterChild) {
    DBXNodeArray next = children();
    try {
        // An anchor that is not a child moves the block to the front, so no moved node is lost.
        DBXNodePtr anchor = afterChild && contains(next, afterChild.get()) ? afterChild : nullptr;
        // The anchor advances with every moved node, so the original one is remembered separately
        // for the stop test in the loop.
        const DBXNodePtr given = anchor;
        for (const auto& node : moving) {
            if (!node) continue;
            if (given && node == given) break;  // only the nodes before the anchor in the array move
            auto it = std::find(next.begin(), next.end(), node);
            if (it == next.end()) continue;  // only this container's children move
            next.erase(it);
            auto at = next.begin();
            // The anchor is looked up again on each pass because the erase just before shifts
            // positions. Without an anchor, the first moved node goes to the front and becomes the
            // anchor for the next.
            if (anchor) at = std::find(next.begin(), next.end(), anchor) + 1;
            next.insert(at, node);
            anchor = node;
        }
    } catch (const std::exception& e) {
        DBX_LOG(e.what());
    }
    commitChildren(next);
}

std::size_t ComQuenlarFxDBXContainer::childrenCount() const { return children().size(); }

DBXNodePtr ComQuenlarFxDBXContainer::childAtIndex(long index) const {
    const DBXNodeArray c = children();
    // The sign is tested before the conversion to an unsigned type; an index outside the list
    // gives null.
    return index < 0 || std::size_t(index) >= c.size() ? nullptr : c[std::size_t(index)];
}

DBXNodeArray ComQuenlarFxDBXContainer::selectedChildren() const {
    DBXNodeArray out;
    for (const auto& c : children())
        if (c->isSelected()) out.push_back(c);
    return out;
}

// Only stores the flag. The outline calls this after it has expanded or collapsed a row, so no
// layout notice is sent back from here.
void ComQuenlarFxDBXContainer::setExpanded(bool on) { expanded_ = on; }

void ComQuenlarFxDBXContainer::paramChanged(const fnd::Value& newValue, const fnd::Value& oldValue,
                                            const std::string& keyPath) {
    ComQuenlarFxDBXOutlineItem::paramChanged(newValue, oldValue, keyPath);
    // After a structural change the controller selects rows from the nodes' own flags, before the
    // children hear of the change. A node marked selected before it was added therefore shows up
    // selected.
    if (keyPath == "children")
        if (ComQuenlarFxDBXNodeControllerApi* c = controller()) c->synchronizeSelectionWithNodes(children());
    for (const auto& c : children()) c->paramChangedInParentNode(newValue, oldValue, keyPath, *this);
}

// Hands on the original parent rather than this container, so a deeply nested node can tell which
// ancestor really changed.
void ComQuenlarFxDBXContainer::paramChangedInParentNode(const fnd::Value& newValue, const fnd::Value& oldValue,
                                                        const std::string& keyPath, ComQuenlarFxDBXNode& parent) {
    ComQuenlarFxDBXOutlineItem::paramChangedInParentNode(newValue, oldValue, keyPath, parent);
    for (const auto& c : children()) c->paramChangedInParentNode(newValue, oldValue, keyPath, parent);
}

void ComQuenlarFxDBXContainer::releaseResources() {
    ComQuenlarFxDBXOutlineItem::releaseResources();
    for (const auto& c : children()) c->releaseResources();
}

void ComQuenlarFxDBXContainer::playerTimeChanged(CMTime time) {
    ComQuenlarFxDBXOutlineItem::playerTimeChanged(time);
    for (const auto& c : children()) c->playerTimeChanged(time);
}

// A container outside any rooted tree allows no animation, whatever the key.
bool ComQuenlarFxDBXContainer::allowCreateAnimationForKey(const std::string& key) {
    if (!rootNode()) return false;
    return ComQuenlarFxDBXOutlineItem::allowCreateAnimationForKey(key) || key == "mix" || key == "enabled";
}

// A plain container has no mode of its own and asks its owner; with no owner the result is 0.
std::int64_t ComQuenlarFxDBXContainer::getBlendMode() {
    ComQuenlarFxDBXNodeOwner* o = owner();
    return o ? o->getBlendMode() : 0;
}

void ComQuenlarFxDBXContainer::setNeedsRender() {
    if (ComQuenlarFxDBXNodeOwner* o = owner()) o->setNeedsRender();
}

ComQuenlarFxDBXVideoSource* ComQuenlarFxDBXContainer::videoSource() {
    ComQuenlarFxDBXNodeOwner* o = owner();
    return o ? o->videoSource() : nullptr;
}

CIImageRef ComQuenlarFxDBXContainer::getOutputMaskWithInputImage(const CIImageRef& input, CMTime time,
                                                                 const fnd::Dictionary&,
                                                                 ComQuenlarFxDBXRenderContext* context) {
    ComQuenlarFxDBXNodeOwner* o = owner();
    // The owner builds the mask because it depends on this node's siblings, which the node itself
    // does not know. With no owner or no input there is no mask, and null is returned.
    CIImageRef mask = o && input ? o->maskForNode(*this, input, time, context) : nullptr;
    if (!mask) return nullptr;
    // 1 − m: the difference from opaque white over the input's extent.
    CIImageRef white = CIImage::imageWithColor(CIColor(1, 1, 1, 1))->imageByCroppingToRect(input->extent());
    // The filter yields the absolute difference per channel: a mask value of 0.25 against white at
    // 1 becomes 0.75. White is cropped first because a constant colour image has infinite extent.
    return mask->imageByApplyingFilter("CIDifferenceBlendMode", {{kCIInputBackgroundImageKey, white}});
}

CIImageRef ComQuenlarFxDBXContainer::renderOutput(const CIImageRef& image, CMTime time,
                                                  ComQuenlarFxDBXRenderContext* context,
                                                  const fnd::Dictionary& options) {
    // Each child receives the result of the one before it, so the list order is the compositing
    // order and later children end up on top. With no rendering child, the input image comes back
    // unchanged.
    CIImageRef out = image;
    for (const auto& child : children()) {
        if (!isRendering(child)) continue;
        try {
            out = dynamic_cast<ComQuenlarFxDBXRenderApi*>(child.get())->renderOutput(out, time, context, options);
        } catch (const std::exception& e) {
            DBX_LOG(e.what());  // the image composed so far stands
            break;
        }
    }
    return out;
}

// The same chaining as renderOutput, applied to the mask: the result of one child is the starting
// mask of the next, while the input image stays the same for all.
CIImageRef ComQuenlarFxDBXContainer::renderMask(const CIImageRef& mask, const CIImageRef& input, CMTime time,
                                                ComQuenlarFxDBXRenderContext* context) {
    CIImageRef out = mask;
    for (const auto& child : children())
        if (isRendering(child)) out = dynamic_cast<ComQuenlarFxDBXRenderApi*>(child.get())->renderMask(out, input, time, context);
    return out;
}

NSBezierPath::Ref ComQuenlarFxDBXContainer::outlinePathAtTime(CMTime time) {
    // The two ways of having nothing to show differ: a disabled container returns an empty path,
    // while an enabled one without any visible outline returns null. Callers have to test for
    // both.
    if (!isEnabled()) return NSBezierPath::bezierPath();
    NSBezierPath::Ref out;
    for (const auto& child : children()) {
        if (!isRendering(child)) continue;
        NSBezierPath::Ref p = static_cast<ComQuenlarFxDBXOutlineItem&>(*child).outlinePathAtTime(time);
        if (!p || p->isEmpty()) continue;
        if (!out) out = NSBezierPath::bezierPath();
        out->appendBezierPath(*p);
    }
    return out;
}

NSBezierPath::Ref ComQuenlarFxDBXContainer::outlinePathBoundsAtTime(CMTime time) {
    const fnd::Dictionary h = handlesAtTime(time);
    // Looks up one corner handle; a missing or differently typed entry counts as the zero point.
    auto at = [&](int part) {
        auto it = h.find(part);
        auto box = it == h.end() ? nullptr : it->second.objectAs<fnd::BoxedValue>();
        return box ? box->pointValue() : fnd::Point{};
    };
    NSBezierPath::Ref p = NSBezierPath::bezierPath();
    // The corners are visited around the perimeter. Swapping two of them would make the edges
    // cross.
    p->moveToPoint(at(kDBXPartMinXMinY));
    p->lineToPoint(at(kDBXPartMinXMaxY));
    p->lineToPoint(at(kDBXPartMaxXMaxY));
    p->lineToPoint(at(kDBXPartMaxXMinY));
    p->closePath();
    return p;
}

DBXNodeArray ComQuenlarFxDBXContainer::intersectingNodesWithBounds(const NSRect& bounds, CMTime time) {
    // The container's own match comes before its descendants. A disabled container does not search
    // its children, even those that are enabled themselves.
    DBXNodeArray out = ComQuenlarFxDBXOutlineItem::intersectingNodesWithBounds(bounds, time);
    if (!isEnabled()) return out;
    for (const auto& child : children())
        if (auto* item = dynamic_cast<ComQuenlarFxDBXOutlineItem*>(child.get())) {
            const DBXNodeArray more = item->intersectingNodesWithBounds(bounds, time);
            out.insert(out.end(), more.begin(), more.end());
        }
    return out;
}

// ---- layer -----------------------------------------------------------------------------------

DBXLayerPtr ComQuenlarFxDBXLayer::getNewDefaultLayerWithNumber(std::int64_t number) {
    char title[32];
    // Two digits are a minimum, not a limit: 7 gives "Layer 07" and 123 gives "Layer 123". Zero
    // and negative numbers give the bare title. The buffer holds even the longest 64-bit number.
    if (number >= 1) std::snprintf(title, sizeof title, "Layer %02lld", static_cast<long long>(number));
    else std::snprintf(title, sizeof title, "Layer");
    const std::string t = title;
    return ComQuenlarFxDBXTrackableLayer::initWithTitle(&t);
}

void ComQuenlarFxDBXLayer::encodeWithCoder(fnd::Coder& coder) const {
    ComQuenlarFxDBXContainer::encodeWithCoder(coder);
    coder.encodeInt64(blendMode_, "blendMode");
}

void ComQuenlarFxDBXLayer::initWithCoder(fnd::Coder& coder) {
    ComQuenlarFxDBXContainer::initWithCoder(coder);
    blendMode_ = coder.decodeInt64ForKey("blendMode");
}

void ComQuenlarFxDBXLayer::copyFieldsTo(ComQuenlarFxDBXNode& to) const {
    ComQuenlarFxDBXContainer::copyFieldsTo(to);
    static_cast<ComQuenlarFxDBXLayer&>(to).blendMode_ = blendMode_;
}

bool ComQuenlarFxDBXLayer::getProperty(const std::string& key, fnd::Value& out) const {
    if (key != "blendMode") return ComQuenlarFxDBXContainer::getProperty(key, out);
    out = fnd::Value(static_cast<long long>(blendMode_));
    return true;
}

bool ComQuenlarFxDBXLayer::setProperty(const std::string& key, const fnd::Value& value) {
    if (key != "blendMode") return ComQuenlarFxDBXContainer::setProperty(key, value);
    blendMode_ = value.integerValue();
    return true;
}

bool ComQuenlarFxDBXLayer::doesAcceptNode(const ComQuenlarFxDBXNode& node, const fnd::Dictionary&) {
    return dynamic_cast<const ComQuenlarFxDBXLayer*>(&node) != nullptr ||
           dynamic_cast<const ComQuenlarFxDBXEffect*>(&node) != nullptr;
}

// Takes layers and effects, appends them at the end in their given order and ignores the rest.
// Returns false, with no commit and no undo name, if nothing was usable.
bool ComQuenlarFxDBXLayer::pasteNodes(const DBXNodeArray& nodes) {
    DBXNodeArray next = children();
    bool took = false;
    for (const auto& n : nodes)
        if (n && (dynamic_cast<ComQuenlarFxDBXLayer*>(n.get()) || dynamic_cast<ComQuenlarFxDBXEffect*>(n.get()))) {
            next.push_back(n);
            took = true;
        }
    if (!took) return false;
    commitChildren(next);
    if (fnd::UndoManager* um = undoManager()) um->setActionName("paste Item(s)");
    return true;
}

// Zero stands for inheriting: a layer set to 0 inside a layer set to 5 reports 5.
std::int64_t ComQuenlarFxDBXLayer::getBlendMode() {
    return blendMode_ != 0 ? blendMode_ : ComQuenlarFxDBXContainer::getBlendMode();
}

CIImageRef ComQuenlarFxDBXLayer::maskForNode(ComQuenlarFxDBXNode& node, const CIImageRef& input, CMTime time,
                                             ComQuenlarFxDBXRenderContext* context) {
    CIImageRef mask;
    // Only siblings that come after the node contribute. For children [A, B, C] and node A, the
    // mask is built from B and then C. For the last child, or a node that is not a direct child,
    // no mask results.
    bool passed = false;
    for (const auto& child : children()) {
        if (!passed) {
            passed = child.get() == &node;
            continue;
        }
        if (isRendering(child)) mask = dynamic_cast<ComQuenlarFxDBXRenderApi*>(child.get())->renderMask(mask, input, time, context);
    }
    if (!mask) return nullptr;
    // Chained masks can leave the unit range, so the result is clamped to 0 to 1, the filter's
    // default limits. The inversion in getOutputMaskWithInputImage relies on that range.
    return mask->imageByApplyingFilter("CIColorClamp", {});
}

// ---- root ------------------------------------------------------------------------------------

ComQuenlarFxDBXRoot::~ComQuenlarFxDBXRoot() { setController(nullptr); }

void ComQuenlarFxDBXRoot::encodeWithCoder(fnd::Coder& coder) const {
    ComQuenlarFxDBXLayer::encodeWithCoder(coder);
    coder.encodeInt64(maxLayerNumber_, "maxLayerNumber");
}

void ComQuenlarFxDBXRoot::initWithCoder(fnd::Coder& coder) {
    ComQuenlarFxDBXLayer::initWithCoder(coder);
    // Archives without the counter start at 1.
    maxLayerNumber_ = coder.containsValueForKey("maxLayerNumber") ? coder.decodeInt64ForKey("maxLayerNumber") : 1;
}

void ComQuenlarFxDBXRoot::copyFieldsTo(ComQuenlarFxDBXNode& to) const {
    ComQuenlarFxDBXLayer::copyFieldsTo(to);
    static_cast<ComQuenlarFxDBXRoot&>(to).maxLayerNumber_ = maxLayerNumber_;
}

bool ComQuenlarFxDBXRoot::getProperty(const std::string& key, fnd::Value& out) const {
    if (key != "maxLayerNumber") return ComQuenlarFxDBXLayer::getProperty(key, out);
    out = fnd::Value(static_cast<long long>(maxLayerNumber_));
    return true;
}

// Returns the current value and then advances it: a counter at 3 gives 3 and stores 4. Deleting a
// layer does not lower it, so its number is not handed out again.
std::int64_t ComQuenlarFxDBXRoot::newLayerNumber() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return maxLayerNumber_++;
}

// Ends the search for the root. It needs the object to be held by a shared pointer already, so it
// cannot be called from a constructor.
DBXNodePtr ComQuenlarFxDBXRoot::rootNode() { return std::static_pointer_cast<ComQuenlarFxDBXNode>(shared_from_this()); }

bool ComQuenlarFxDBXRoot::doesAcceptNode(const ComQuenlarFxDBXNode& node, const fnd::Dictionary&) {
    return dynamic_cast<const ComQuenlarFxDBXLayer*>(&node) != nullptr;
}

HGTransformPtr ComQuenlarFxDBXRoot::totalTransformAtTime(CMTime) {
    HGTransformPtr t = ComQuenlarFxHGTransform::transform();
    if (ComQuenlarFxDBXVideoSource* vs = videoSource()) {
        // Both axes get the same factor, so proportions are kept. Without a video source the fresh
        // transform is returned unscaled.
        const double s = vs->spatialScale();
        t->scaleXBy(s, s);
    }
    return t;
}

void ComQuenlarFxDBXRoot::setNeedsRender() {
    if (ComQuenlarFxDBXNodeControllerApi* c = controller()) c->setNeedsRender(false);
}

// Any change reported to the root requests a new frame and marks the document as modified; which
// node or key changed makes no difference.
void ComQuenlarFxDBXRoot::nodeChanged(ComQuenlarFxDBXNode&, const std::string&, const fnd::Value&, const fnd::Value&) {
    setNeedsRender();
    if (ComQuenlarFxDBXNodeControllerApi* c = controller()) c->setDirty();
}

fnd::UndoManager* ComQuenlarFxDBXRoot::undoManager() { return paramController_ ? paramController_->undoManager() : nullptr; }

// ---- effect ----------------------------------------------------------------------------------

DBXNodeArray ComQuenlarFxDBXEffect::intersectingNodesWithBounds(const NSRect& bounds, CMTime time) {
    if (!isEnabled()) return {};
    NSBezierPath::Ref outline = outlinePathAtTime(time);
    // The test uses the bounding rectangle of the outline, not its exact shape, so a diagonal
    // stroke can match a rectangle that touches only an empty corner.
    if (!outline || outline->isEmpty() || !NSIntersectsRect(outline->bounds(), bounds)) return {};
    return {std::static_pointer_cast<ComQuenlarFxDBXNode>(shared_from_this())};
}

CIImageRef ComQuenlarFxDBXEffect::renderOutput(const CIImageRef& image, CMTime time,
                                               ComQuenlarFxDBXRenderContext* context, const fnd::Dictionary& options) {
    // Without the option every effect renders. With it, an effect not in the list passes the image
    // through untouched, and a value that is not an array lists nothing. Containers forward the
    // options unchanged, so this also reaches nested effects.
    if (auto it = options.find(kDBXRenderOnlyTheseOption); it != options.end()) {
        const fnd::Array* only = it->second.array();
        const bool listed = only && std::any_of(only->begin(), only->end(),
                                                [this](const fnd::Value& v) { return v.object().get() == this; });
        if (!listed) return image;
    }
    return _renderOutput(image, time, context, options);
}

std::vector<DBXHitPartInfoPtr> ComQuenlarFxDBXContainer::hitPartsWithEvent(const ComQuenlarFxDBXOSCEvent& event, CMTime time) {
    std::vector<DBXHitPartInfoPtr> out;
    if (!isEnabled()) return out;
    const DBXNodeArray kids = hitableNodes();
    // Children are asked in reverse because the last one is composited on top and should be hit
    // first. The container's own parts follow at the end, behind those of its contents.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it)
        if (auto* item = dynamic_cast<ComQuenlarFxDBXOutlineItem*>(it->get())) {
            const std::vector<DBXHitPartInfoPtr> more = item->hitPartsWithEvent(event, time);
            out.insert(out.end(), more.begin(), more.end());
        }
    const std::vector<DBXHitPartInfoPtr> own = ComQuenlarFxDBXOutlineItem::hitPartsWithEvent(event, time);
    out.insert(out.end(), own.begin(), own.end());
    return out;
}
