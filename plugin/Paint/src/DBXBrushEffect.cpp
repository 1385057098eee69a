/*
 * Records freehand strokes as child path nodes and paints them with a brush into a mask image.
 * Mouse events create and extend one path at a time. The mask effect keeps finished strokes in a
 * cached texture and, during a stroke, adds just the new dabs through a renderer it holds until
 * mouse-up. The cache is kept in the strokes' own space and transformed when read, and change
 * notifications discard it when strokes or brush no longer match it.
 */
#include "paint/DBXBrushEffect.h"

#include <algorithm>
#include <cmath>

#include "misc/Log.h"

CIImageRef DBXTransformImage(const CIImageRef& image, const ComQuenlarFxHGTransform* transform) {
    if (!image || !transform) return image;
    const CGRect e = image->extent();
    // The transform is evaluated at the image's centre. Infinite and empty extents have no usable
    // centre, so the origin stands in.
    const fnd::Point centre = e.isInfinite() || e.isEmpty() ? fnd::Point{0, 0} : fnd::Point{e.midX(), e.midY()};
    const NSAffineTransformStruct a = transform->affineTransformAtPosition(centre);
    const CGAffineTransform t{a.m11, a.m12, a.m21, a.m22, a.tX, a.tY};
    return CGAffineTransformIsIdentity(t) ? image : image->imageByApplyingTransform(t);
}

namespace {

fnd::Value pathArray(const std::vector<DBXPathPtr>& paths) {
    fnd::Array a;
    for (const auto& p : paths) a.push_back(fnd::Value(std::static_pointer_cast<fnd::Object>(p)));
    return fnd::Value(std::move(a));
}

// Elements that are not paths are dropped, and a value that is not an array gives an empty list.
std::vector<DBXPathPtr> pathsOf(const fnd::Value& v) {
    std::vector<DBXPathPtr> out;
    if (const fnd::Array* a = v.array())
        for (const auto& e : *a)
            if (auto p = e.objectAs<ComQuenlarFxDBXPath>()) out.push_back(p);
    return out;
}

// Maps a point through the inverse of the parent transform. The inversion happens in place, so it
// is done on a copy. There is no result when the parent transform is missing or cannot be
// inverted.
std::optional<NSPoint> inParentSpace(ComQuenlarFxDBXOutlineItem& item, NSPoint p, CMTime time) {
    HGTransformPtr t = item.parentTransformAtTime(time);
    if (!t) return std::nullopt;
    t = t->copyTransform();
    if (!t->invert()) return std::nullopt;
    return t->transformPoint(p);
}

}  // namespace

// ---- brush effect -----------------------------------------------------------------------------

std::shared_ptr<ComQuenlarFxDBXBrushEffect> ComQuenlarFxDBXBrushEffect::initWithTitle(const std::string*) {
    DXLOG("Not allowed");
    return nullptr;
}

void ComQuenlarFxDBXBrushEffect::encodeWithCoder(fnd::Coder& coder) const {
    ComQuenlarFxDBXEffect::encodeWithCoder(coder);
    if (DBXBrushPtr b = brush()) coder.encodeObject(fnd::Value(std::static_pointer_cast<fnd::Object>(b)), "brush");
    const std::vector<DBXPathPtr> p = paths();
    if (!p.empty()) coder.encodeObject(pathArray(p), "paths");
}

void ComQuenlarFxDBXBrushEffect::initWithCoder(fnd::Coder& coder) {
    ComQuenlarFxDBXEffect::initWithCoder(coder);
    // setBrush also sets the owner through shared_from_this(), so this object must already be held
    // by a shared_ptr when it is decoded.
    setBrush(coder.decodeObjectForKey("brush").objectAs<ComQuenlarFxDBXBrush>());
    if (coder.containsValueForKey("paths")) setPaths(pathsOf(coder.decodeObjectForKey("paths")));
}

// The brush is duplicated rather than shared, so editing the copy's brush leaves this one alone.
void ComQuenlarFxDBXBrushEffect::copyFieldsTo(ComQuenlarFxDBXNode& to) const {
    ComQuenlarFxDBXEffect::copyFieldsTo(to);  // the strokes are children, copied there
    auto& e = static_cast<ComQuenlarFxDBXBrushEffect&>(to);
    if (DBXBrushPtr b = brush()) e.brush_ = std::static_pointer_cast<ComQuenlarFxDBXBrush>(b->copyNode());
}

// Swaps the pointer under the lock, then updates owners and the settings view after releasing it.
// Setting the same brush again does not clear its owner in between, and null removes the brush.
void ComQuenlarFxDBXBrushEffect::setBrush(const DBXBrushPtr& brush) {
    DBXBrushPtr old;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        old = brush_;
        brush_ = brush;
    }
    if (old && old != brush) old->setOwner(nullptr);
    if (brush) brush->setOwner(shared_from_this());
    adjustBrushSettingsView();
}

DBXBrushPtr ComQuenlarFxDBXBrushEffect::brush() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return brush_;
}

// The undoable way to change the brush: it writes by key and names the undo step. Null is ignored
// here, while setBrush accepts it.
void ComQuenlarFxDBXBrushEffect::applyBrush(const DBXBrushPtr& brush) {
    if (!brush) return;
    setValueForKey(fnd::Value(std::static_pointer_cast<fnd::Object>(brush)), "brush");
    if (fnd::UndoManager* u = undoManager()) u->setActionName("change Brush");
}

// Strokes have no list of their own; they are picked out of the children on every call, in child
// order.
std::vector<DBXPathPtr> ComQuenlarFxDBXBrushEffect::paths() const {
    std::vector<DBXPathPtr> out;
    for (const auto& c : children())
        if (auto p = std::dynamic_pointer_cast<ComQuenlarFxDBXPath>(c)) out.push_back(p);
    return out;
}

// Replaces the whole child list, so children that are not in the given list are removed too.
void ComQuenlarFxDBXBrushEffect::setPaths(const std::vector<DBXPathPtr>& paths) {
    setChildren(DBXNodeArray(paths.begin(), paths.end()));
}

bool ComQuenlarFxDBXBrushEffect::doesAcceptNode(const ComQuenlarFxDBXNode& node, const fnd::Dictionary&) {
    return dynamic_cast<const ComQuenlarFxDBXPath*>(&node) != nullptr;
}

// Builds the new list on a copy and commits it once. If none of the nodes is a path, nothing is
// committed and the result is false.
bool ComQuenlarFxDBXBrushEffect::pasteNodes(const DBXNodeArray& nodes) {
    DBXNodeArray next = children();
    const std::size_t before = next.size();
    for (const auto& n : nodes)
        if (std::dynamic_pointer_cast<ComQuenlarFxDBXPath>(n)) next.push_back(n);
    if (next.size() == before) return false;
    commitChildren(next);
    if (fnd::UndoManager* u = undoManager()) u->setActionName("paste Item(s)");
    return true;
}

bool ComQuenlarFxDBXBrushEffect::getProperty(const std::string& key, fnd::Value& out) const {
    if (key == "brush") {
        DBXBrushPtr b = brush();
        out = b ? fnd::Value(std::static_pointer_cast<fnd::Object>(b)) : fnd::Value();
    } else if (key == "paths") {
        out = pathArray(paths());
    } else {
        return ComQuenlarFxDBXEffect::getProperty(key, out);
    }
    return true;
}

bool ComQuenlarFxDBXBrushEffect::setProperty(const std::string& key, const fnd::Value& value) {
    if (key == "brush") setBrush(value.objectAs<ComQuenlarFxDBXBrush>());
    else if (key == "paths") setPaths(pathsOf(value));
    else return ComQuenlarFxDBXEffect::setProperty(key, value);
    return true;
}

// Returns a shared pointer copied under the lock, so a caller that is rendering keeps the path
// alive even if mouse-up clears the field meanwhile.
DBXFreeDrawPathPtr ComQuenlarFxDBXBrushEffect::currentCreatingPath() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return currentCreatingPath_;
}
void ComQuenlarFxDBXBrushEffect::setCurrentCreatingPath(const DBXFreeDrawPathPtr& p) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    currentCreatingPath_ = p;
}
NSPoint ComQuenlarFxDBXBrushEffect::currentPoint() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return currentPoint_;
}
void ComQuenlarFxDBXBrushEffect::setCurrentPoint(NSPoint p) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    currentPoint_ = p;
}

// Runs one stroke from mouse-down through drags to mouse-up. Mouse-up is reported as handled even
// when no path was open, whereas a drag without an open path is not.
bool ComQuenlarFxDBXBrushEffect::handleOSCEvent(const ComQuenlarFxDBXOSCEvent& event, CMTime time) {
    if (!underConstruction()) return false;  // moving and transforming belong to the outline item
    if (event.eventType() == kDBXOSCLeftMouseUp) {
        if (DBXFreeDrawPathPtr p = currentCreatingPath()) p->setUndoEnabled(true);
        setCurrentCreatingPath(nullptr);
        setCurrentPoint({0, 0});
        return true;
    }
    // A second mouse-down while a path is still open adds to that path instead of starting
    // another.
    if (event.eventType() == kDBXOSCLeftMouseDown && !currentCreatingPath()) {
        DBXFreeDrawPathPtr p = ComQuenlarFxDBXFreeDrawPath::defaultPath();
        // Undo stays off on the path until mouse-up, which keeps the single points out of the undo
        // history. The stroke enters it as one change of "paths" below.
        p->setUndoEnabled(false);
        setCurrentCreatingPath(p);
        std::vector<DBXPathPtr> next = paths();
        next.push_back(p);
        setValueForKey(pathArray(next), "paths");
        if (fnd::UndoManager* u = undoManager()) u->setActionName("add Path to '" + title() + "'");
    }
    if (event.eventType() != kDBXOSCLeftMouseDown && event.eventType() != kDBXOSCLeftMouseDragged) return false;
    DBXFreeDrawPathPtr p = currentCreatingPath();
    if (!p) return false;
    // Points are stored in the parent's space, so later transforms move the stroke with the
    // effect. If the mapping fails, the previous point is kept and added again.
    if (std::optional<NSPoint> q = inParentSpace(*this, event.locationInInputImage(), time)) setCurrentPoint(*q);
    p->addPoint(currentPoint());
    return true;
}

NSBezierPath::Ref ComQuenlarFxDBXBrushEffect::outlinePathAtTime(CMTime time) {
    const std::vector<DBXPathPtr> p = paths();
    if (p.empty()) return nullptr;
    NSBezierPath::Ref all = ComQuenlarFxDBXPath::pathWithPaths(DBXNodeArray(p.begin(), p.end()));
    if (!all || all->isEmpty()) return nullptr;
    NSRect r = all->bounds();
    if (DBXBrushPtr b = brush()) {
        const CGRect bb = b->bounds();
        // Grows the strokes' box by the brush's reach. Strokes at (10, 10) sized 100 by 50 with
        // brush bounds (-5, -5, 10, 10) give (5, 5) sized 110 by 60.
        r = NSMakeRect(r.origin.x + bb.origin.x, r.origin.y + bb.origin.y, r.size.width + bb.size.width,
                       r.size.height + bb.size.height);
    }
    NSBezierPath::Ref box = NSBezierPath::bezierPathWithRect(r);
    HGTransformPtr t = totalTransformAtTime(time);
    return t ? t->transformBezierPath(box.get()) : box;
}

// ---- brush-mask effect ------------------------------------------------------------------------

DBXCIRendererPtr ComQuenlarFxDBXBrushMaskEffect::getBrushMaskRendererWithContext(ComQuenlarFxDBXRenderContext* context) {
    return ComQuenlarFxDBXCIRenderer::initWithBounds(CGRectZero, nullptr, context ? context->glContext() : nullptr);
}

// Stamps dabs along a path at even distances. In progressive mode the iterator stays on the path,
// so the next call continues where this one stopped; otherwise the walk starts from the beginning.
void ComQuenlarFxDBXBrushMaskEffect::renderPath(ComQuenlarFxDBXPath* path, CMTime, const ComQuenlarFxDBXBrush* brush,
                                                ComQuenlarFxDBXCIRenderer* renderer, bool progressive) {
    if (!path || !brush || !renderer) return;
    const float opacity = path->mix();
    DBXPathIteratorPtr walker = path->pathIterator();
    if (!progressive || !walker) {
        walker = ComQuenlarFxDBXPathIterator::pathIteratorWithPath(path);
        path->setPathIterator(walker);
    }
    // Dabs are a quarter of the brush's narrower width apart, but at least 1: a width of 40 gives
    // 10, while a width of 2 would give 0.5 and is raised to 1.
    const double step = std::max(1.0, 0.25 * brush->preferredIterationWidth());
    try {
        const CGRect b = brush->bounds();
        // The dab is built once per call and merely shifted to each point.
        CIImageRef dab = brush->brushImageWithOpacity(opacity);
        while (walker) {
            std::optional<NSPoint> p = walker->nextPathPointAfterDist(step);
            if (!p) break;
            const CGRect at = CGRectMake(b.origin.x + p->x, b.origin.y + p->y, b.size.width, b.size.height);
            // Dabs combine by maximum, so overlapping ones do not add up: a stroke of even
            // strength stays at that strength where it crosses itself.
            renderer->addImage(dab ? dab->imageByApplyingTransform(CGAffineTransformMakeTranslation(p->x, p->y)) : nullptr,
                               at, kDBXCompositionMaximum);
        }
    } catch (const std::exception& e) {
        DXLOG(e.what());
    }
    // Clearing the iterator makes the next progressive call start at the first point.
    if (!progressive) path->setPathIterator(nullptr);
}

// Renders all enabled strokes from scratch, including one still being drawn. Null means there is
// nothing to show or that rendering failed.
DBXTexturePtr ComQuenlarFxDBXBrushMaskEffect::renderBrushMaskWithContext(ComQuenlarFxDBXRenderContext* context, CMTime time) {
    DBXBrushPtr b = brush();
    const std::vector<DBXPathPtr> strokes = paths();
    if (!b || strokes.empty()) return nullptr;
    NSBezierPath::Ref all = ComQuenlarFxDBXPath::pathWithPaths(DBXNodeArray(strokes.begin(), strokes.end()));
    if (!all || all->isEmpty()) return nullptr;
    try {
        DBXCIRendererPtr r = getBrushMaskRendererWithContext(context);
        if (!r) return nullptr;
        r->clear();
        for (const auto& s : strokes)
            if (s->isEnabled()) renderPath(s.get(), time, b.get(), r.get(), false);
        const CGRect used = r->usedBounds();
        return used.isNull() ? nullptr : r->textureWithBounds(used);
    } catch (const std::exception& e) {
        DXLOG(e.what());
        return nullptr;
    }
}

// Fills the cache if it is empty, adds what is new of the open stroke, and returns the result
// transformed for the given time. If the full render already covered part of the open stroke, the
// progressive pass repeats it from the start, which the maximum compositing makes harmless.
CIImageRef ComQuenlarFxDBXBrushMaskEffect::getBrushMaskAtTime(CMTime time, ComQuenlarFxDBXRenderContext* context) {
    DBXBrushPtr b = brush();
    if (!b) return nullptr;
    NSBezierPath::Ref outline = outlinePathAtTime(time);
    if (outline && outline->isEmpty()) return nullptr;
    if (!cachedBrushMask_) setCachedBrushMask(renderBrushMaskWithContext(context, time));
    DBXFreeDrawPathPtr creating = currentCreatingPath();
    if (creating && creating->isEnabled()) {
        if (!brushMaskRenderer_) {
            brushMaskRenderer_ = getBrushMaskRendererWithContext(context);
            if (brushMaskRenderer_) {
                brushMaskRenderer_->setImmediateRender(true);
                brushMaskRenderer_->clear();
                // The new renderer begins with the cached strokes, because its whole content
                // replaces the cache below; without this, earlier strokes would vanish once a new
                // one began.
                if (cachedBrushMask_) brushMaskRenderer_->setImage(cachedBrushMask_->ciImageWithColorSpace(nullptr));
            }
        }
        if (brushMaskRenderer_) {
            renderPath(creating.get(), time, b.get(), brushMaskRenderer_.get(), true);
            const CGRect used = brushMaskRenderer_->usedBounds();
            if (!used.isNull()) setCachedBrushMask(brushMaskRenderer_->textureWithBounds(used));
        }
    }
    if (!cachedBrushMask_) return nullptr;
    // The mask holds coverage, not colour: it is read back exactly as the renderer stored it.
    CIImageRef mask = cachedBrushMask_->ciImageWithColorSpace(nullptr);
    // The transform is applied on reading and not stored in the cache, so an animated transform
    // does not force the strokes to be painted again.
    HGTransformPtr t = totalTransformAtTime(time);
    return DBXTransformImage(mask, t.get());
}

// When there is no mask, the option decides between a white mask over the input's whole extent and
// null.
CIImageRef ComQuenlarFxDBXBrushMaskEffect::getInputMaskWithInputImage(const CIImageRef& input, CMTime time,
                                                                     const fnd::Dictionary&,
                                                                     ComQuenlarFxDBXRenderContext* context) {
    CIImageRef m = getBrushMaskAtTime(time, context);
    if (!m && applyFullSizeWithNoMask() && input)
        return CIImage::imageWithColor(CIColor(1, 1, 1, 1))->imageByCroppingToRect(input->extent());
    return m;
}

// Multiplies the brush mask by the output mask where both exist, so 0.5 and 0.5 give 0.25. Without
// an input mask the output mask is not even requested.
CIImageRef ComQuenlarFxDBXBrushMaskEffect::getMaskWithInputImage(const CIImageRef& input, CMTime time,
                                                                const fnd::Dictionary& options,
                                                                ComQuenlarFxDBXRenderContext* context) {
    CIImageRef m = getInputMaskWithInputImage(input, time, options, context);
    if (!m) return nullptr;
    CIImageRef out = getOutputMaskWithInputImage(input, time, options, context);
    if (!out) return m;
    return out->imageByApplyingFilter("CIMultiplyCompositing", {{kCIInputBackgroundImageKey, CIValue(m)}});
}

bool ComQuenlarFxDBXBrushMaskEffect::handleOSCEvent(const ComQuenlarFxDBXOSCEvent& event, CMTime time) {
    const bool handled = ComQuenlarFxDBXBrushEffect::handleOSCEvent(event, time);
    // The renderer lasts for one stroke. The cached texture stays, and the next stroke's renderer
    // can start from it.
    if (event.eventType() == kDBXOSCLeftMouseUp) brushMaskRenderer_.reset();
    return handled;
}

// Both must go together: a renderer left behind still holds the old dabs and would write them back
// into a fresh cache.
void ComQuenlarFxDBXBrushMaskEffect::dropMask() {
    setCachedBrushMask(nullptr);
    brushMaskRenderer_.reset();
}

// Decides which changes make the cached mask stale. Path changes are ignored during construction,
// since dropping the cache then would defeat the progressive rendering. Starting a stroke does
// drop it, through "paths", so the first render of a stroke repaints everything and later ones add
// new dabs.
void ComQuenlarFxDBXBrushMaskEffect::nodeChanged(ComQuenlarFxDBXNode& node, const std::string& key,
                                                 const fnd::Value& newValue, const fnd::Value& oldValue) {
    const bool self = &node == this;
    // "paths" as well: undoing or redoing a stroke must not leave its dabs in the cache.
    if ((self && (key == "brush" || key == "paths")) || dynamic_cast<ComQuenlarFxDBXBrush*>(&node) ||
        (self && key == "enabled" && !newValue.boolValue()) || key == "children" ||
        (dynamic_cast<ComQuenlarFxDBXPath*>(&node) && !underConstruction()))
        dropMask();
    // Passed on after the drop, so whatever the base class triggers no longer finds the stale
    // mask.
    ComQuenlarFxDBXEffect::nodeChanged(node, key, newValue, oldValue);
}

void ComQuenlarFxDBXBrushMaskEffect::releaseResources() {
    dropMask();
    ComQuenlarFxDBXEffect::releaseResources();
}
