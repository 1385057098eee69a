/*
 * Draws, hit-tests, edits, archives and copies shapes on the canvas. Geometry is kept in shape
 * space, where one unit is the height of the bounds; drawing, picking and masks all send it
 * through the keyframed user transform, then the manager's external transform, then the mapping to
 * the bounds. A mouse press records the part and the transform at that moment, drags work from
 * that record, and changed() reports edits to the manager. Subclasses supply the path, the handles
 * and their own archive fields, and call the base class for the state they share.
 */
#include "osc/Shape.h"

#include <GL/gl.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "appkit/NSColor.h"
#include "appkit/NSFont.h"
#include "customui/PolygonDrawing.h"
#include "foundation/archive.h"
#include "misc/Log.h"
#include "osc/Pasteboard.h"

#include <cstring>

namespace {

constexpr double kHandleSize = 8;     // canvas points, times the back-scaling factor
constexpr double kPickLineWidth = 6;  // the outline is easier to hit than it looks

bool finite(NSPoint p) { return std::isfinite(p.x) && std::isfinite(p.y); }

}  // namespace


namespace {

// The geometry of stored shapes, from archives and from property dictionaries alike.
bool readRect(const fnd::Value& v, NSRect* out) {
    const fnd::Array* a = v.array();
    if (!a || a->size() != 4) return false;
    // An entry that is not a number becomes NaN, so the finite test below catches wrong types too.
    // *out is written only once all four values pass, so a rectangle the caller has reset
    // beforehand stays reset after a failure.
    const NSRect r{{(*a)[0].doubleValue(NAN), (*a)[1].doubleValue(NAN)},
                   {(*a)[2].doubleValue(NAN), (*a)[3].doubleValue(NAN)}};
    if (!finite(r.origin) || !std::isfinite(r.size.width) || !std::isfinite(r.size.height) || r.size.width <= 0 ||
        r.size.height <= 0) {
        DXLOG("invalid bounds");
        return false;
    }
    *out = r;
    return true;
}

// Takes eight numbers as x, y pairs: corner 2 comes from entries 4 and 5. They gather in a local
// array so that a bad last pair cannot leave *out half changed.
bool readCorners(const fnd::Value& v, std::array<NSPoint, 4>* out) {
    const fnd::Array* a = v.array();
    if (!a || a->size() != 8) return false;
    std::array<NSPoint, 4> corners{};
    for (size_t i = 0; i < 4; ++i) {
        corners[i] = {(*a)[2 * i].doubleValue(NAN), (*a)[2 * i + 1].doubleValue(NAN)};
        if (!finite(corners[i])) {
            DXLOG("float is nan or inf");
            return false;
        }
    }
    *out = corners;
    return true;
}

// Six doubles per node, as raw data (archives) or as numbers (property lists).
std::vector<BezierRecord> readRecords(const fnd::Value& v) {
    // One record is point, incoming, outgoing, the order the Bézier encodeWithCoder writes. That
    // is 48 bytes, so 96 bytes of data give two records. A length that is not a whole number of
    // records yields an empty list, which setPoints refuses as too few points; entries that are
    // not numbers become NaN and are refused there too.
    std::vector<double> flat;
    if (const fnd::Data* d = v.data(); d && d->size() % (sizeof(double) * 6) == 0) {
        flat.resize(d->size() / sizeof(double));
        std::memcpy(flat.data(), d->data(), d->size());
    } else if (const fnd::Array* a = v.array(); a && a->size() % 6 == 0) {
        for (const fnd::Value& x : *a) flat.push_back(x.doubleValue(NAN));
    }
    std::vector<BezierRecord> records;
    for (size_t i = 0; i + 6 <= flat.size(); i += 6)
        records.push_back({{flat[i], flat[i + 1]}, {flat[i + 2], flat[i + 3]}, {flat[i + 4], flat[i + 5]}});
    return records;
}

// Reduces each stored option to 1 or 2: a 1 stays, while 0, 7 or a non-number becomes 2. Unless v
// is an array of exactly three the caller's values stay, so options must be filled before the
// call.
void readOptions(const fnd::Value& v, int options[3]) {
    if (const fnd::Array* a = v.array(); a && a->size() == 3)
        for (int i = 0; i < 3; ++i) options[i] = (*a)[size_t(i)].intValue(2) == 1 ? 1 : 2;
}

// An absent key yields a shared null value, so callers can convert the result without a lookup of
// their own. For a present key the reference points into d and lasts only as long as that entry.
const fnd::Value& valueFor(const fnd::Dictionary& d, const char* key) {
    static const fnd::Value none;
    auto it = d.find(key);
    return it == d.end() ? none : it->second;
}

}  // namespace

ComQuenlarFxShapeDelegate::~ComQuenlarFxShapeDelegate() = default;
ComQuenlarFxShapeContentProvider::~ComQuenlarFxShapeContentProvider() = default;

ComQuenlarFxShape::ComQuenlarFxShape() = default;
ComQuenlarFxShape::~ComQuenlarFxShape() = default;

namespace {

// A shape controls the mask parameters only if it has the user transform feature and its mode is
// the manager's current one. Attaching and detaching both ask here, so enabling and disabling
// follow one rule.
bool drivesMaskParameters(const ComQuenlarFxShape& shape, const ComQuenlarFxShapeDelegate& manager) {
    if (!shape.hasFeature("featureUserTransform")) return false;
    const std::optional<std::string> mode = manager.currentShapeMode();
    return mode.value_or(std::string()) == shape.mode();
}

}  // namespace

// Attaches the shape, or detaches it when manager is null. An identifier of -1 means none has been
// given yet. A copied or unarchived shape arrives with the identifier of its source, so one that
// is already in use is replaced before the mask parameters are queued.
void ComQuenlarFxShape::setShapeManager(ComQuenlarFxShapeDelegate* manager) {
    manager_ = manager;
    if (!manager_) return;
    if (identifier_ == -1 || manager_->identifierInUse(identifier_, this)) identifier_ = manager_->newUniqueIdentifier();
    queueMaskParameters();
}

// Leaves the enabling of the mask parameters to the manager's next parameter change.
// weak_from_this().lock() gives null for a shape without a shared owner, where shared_from_this
// would throw.
void ComQuenlarFxShape::queueMaskParameters() {
    ComQuenlarFxShapeDelegate* manager = manager_;
    if (!manager || !drivesMaskParameters(*this, *manager)) return;
    // Weak: a shape deleted or detached before the parameter change enables nothing. A shape not
    // held by a shared pointer cannot be queued.
    std::weak_ptr<ComQuenlarFxShape> self = std::dynamic_pointer_cast<ComQuenlarFxShape>(weak_from_this().lock());
    if (self.expired()) return;
    // By the time this runs the shape may belong to another manager, so shapeManager() is compared
    // with the captured pointer before anything is enabled.
    manager->performAtParameterChange([manager, self] {
        if (auto shape = self.lock(); shape && shape->shapeManager() == manager) manager->enableMaskParameters(shape);
    });
}

// Does nothing unless the shape is attached to this very manager. Clearing manager_ also cancels
// an enable that is still queued, because that closure compares shapeManager() with the manager it
// captured.
void ComQuenlarFxShape::removeFromShapeManager(ComQuenlarFxShapeDelegate* manager) {
    if (manager_ != manager || !manager) return;
    if (drivesMaskParameters(*this, *manager)) manager->performAtParameterChange([manager] { manager->disableMaskParameters(); });
    manager_ = nullptr;
}

// Providers are asked in order, and the first one that opens an editor ends the search.
bool ComQuenlarFxShape::openTextEditor() {
    for (const ShapeContentProviderPtr& p : providers_)
        if (p && p->openTextEditor()) return true;
    DXLOG("no text editor for the shape");
    return false;
}

// Renders the shape at a frame into a new image, or returns null for a bad size or an empty shape.
// The path is filled in white and the content providers draw over it.
NSImage::Ref ComQuenlarFxShape::imageWithSize(NSSize size, double frame) const {
    // Written as a negated conjunction so that a NaN size is refused as well: each comparison with
    // NaN is false.
    if (!(size.width >= 1 && size.height >= 1 && size.width <= 16384 && size.height <= 16384)) {
        DXLOG("invalid image size");
        return nullptr;
    }
    NSBezierPath::Ref path = shapePathAtTime(frame);
    const NSRect b = boundsAtTime(frame);
    if (!path || path->isEmpty() || !(b.size.width > 0 && b.size.height > 0)) {
        DXLOG("empty shape");
        return nullptr;
    }
    // Shape space under the user transform, with the bounds stretched over the image.
    auto t = userTransformAtTime(frame);
    // The translation sits in the last row. With bounds starting at x 0.2, 0.5 wide, and an image
    // 100 wide, the scale is 200 and the translation -40, so 0.2 lands on 0 and 0.7 on 100. The
    // check above keeps both divisors positive.
    double m[9] = {size.width / b.size.width, 0, 0, 0, size.height / b.size.height, 0,
                   -b.origin.x * size.width / b.size.width, -b.origin.y * size.height / b.size.height, 1};
    ComQuenlarFxHGTransform fit;
    fit.setMatrix(m);
    t->appendTransform(&fit);
    NSBezierPath::Ref inImage = t->transformBezierPath(path.get());
    if (!inImage) return nullptr;
    auto image = NSImage::imageWithSize(size);
    // The fill and the providers draw into whatever has focus, so all of it must happen between
    // lockFocus and unlockFocus.
    image->lockFocus();
    NSColor::colorWithDeviceWhite(1, 1)->setFill();
    inImage->fill();
    for (const ShapeContentProviderPtr& p : providers_)
        if (p) p->drawInRect({{0, 0}, size}, frame);
    image->unlockFocus();
    return image;
}

// --- text content ---

namespace {

std::mutex gTextEditorLock;
ComQuenlarFxShapeText::Editor gTextEditor;

}  // namespace

fnd::Dictionary ComQuenlarFxShapeText::defaultProperties() {
    return {{"text", fnd::Value("Text")},
            {"fontName", fnd::Value("Helvetica")},
            {"fontSize", fnd::Value(48.0)},
            {"textColor", fnd::Value(fnd::Array{fnd::Value(0.0), fnd::Value(0.0), fnd::Value(0.0), fnd::Value(1.0)})}};
}

// Starts from the defaults and lays the given properties over them, so a partial dictionary, or
// none, still gives a complete set.
std::shared_ptr<ComQuenlarFxShapeText> ComQuenlarFxShapeText::initWithProperties(const fnd::Dictionary* properties) {
    auto text = std::make_shared<ComQuenlarFxShapeText>();
    text->properties_ = defaultProperties();
    if (properties) text->setProperties(*properties);
    return text;
}

// Merges rather than replaces: keys missing from p keep their present values, and keys unknown
// here are stored as well.
void ComQuenlarFxShapeText::setProperties(const fnd::Dictionary& p) {
    for (const auto& [key, value] : p) properties_[key] = value;
}

std::string ComQuenlarFxShapeText::text() const {
    auto it = properties_.find("text");
    const std::string* s = it == properties_.end() ? nullptr : it->second.string();
    return s ? *s : std::string();
}

// Draws the text centred in rect, in the context that has focus. Properties are checked here and
// not when they are set, so each one that is missing or has the wrong type falls back to a default
// at this point.
void ComQuenlarFxShapeText::drawInRect(const NSRect& rect, double) const {
    const std::string s = text();
    if (s.empty()) return;
    auto number = [&](const char* key, double fallback) {
        auto it = properties_.find(key);
        const double v = it == properties_.end() ? fallback : it->second.doubleValue(fallback);
        // std::clamp passes NaN through, so values that are not finite are replaced before the
        // font size is clamped.
        return std::isfinite(v) ? v : fallback;
    };
    auto name = properties_.find("fontName");
    const std::string* fontName = name == properties_.end() ? nullptr : name->second.string();
    const double fontSize = std::clamp(number("fontSize", 48), 1.0, 1000.0);
    double rgba[4] = {0, 0, 0, 1};
    if (auto c = properties_.find("textColor"); c != properties_.end())
        if (const fnd::Array* a = c->second.array(); a && a->size() == 4)
            for (size_t i = 0; i < 4; ++i) {
                const double v = (*a)[i].doubleValue(rgba[i]);
                // A component that is not finite keeps its default, so one bad entry does not
                // discard the rest of the colour.
                rgba[i] = std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : rgba[i];
            }
    NSStringAttributes attrs;
    attrs.font = fontName ? NSFont::fontWithName(*fontName, fontSize) : nullptr;
    if (!attrs.font) attrs.font = NSFont::systemFontOfSize(fontSize);
    attrs.foregroundColor = NSColor::colorWithDeviceRed(rgba[0], rgba[1], rgba[2], rgba[3]);
    const NSSize used = NSStringSize(s, attrs);
    // Half the spare room goes on each side: text 80 wide in a rectangle 200 wide starts 60 in.
    // Text larger than the rectangle gives a negative offset and overhangs both sides equally.
    NSStringDrawAtPoint(s,
                        {rect.origin.x + (rect.size.width - used.width) / 2,
                         rect.origin.y + (rect.size.height - used.height) / 2},
                        attrs);
}

void ComQuenlarFxShapeText::setTextEditor(Editor editor) {
    std::lock_guard<std::mutex> g(gTextEditorLock);
    gTextEditor = std::move(editor);
}

// The editor is copied under the lock and called after its release. std::mutex is not recursive,
// so an editor that called setTextEditor while the lock was held would deadlock.
bool ComQuenlarFxShapeText::openTextEditor() {
    Editor editor;
    {
        std::lock_guard<std::mutex> g(gTextEditorLock);
        editor = gTextEditor;
    }
    if (!editor) {
        DXLOG("no text editor installed");
        return false;
    }
    editor(*this);
    return true;
}

// Reports an edit to the manager; a detached shape has nobody to tell. Call it after the new state
// is stored, as setUserTransform does, so that the manager reads the new values.
void ComQuenlarFxShape::changed() {
    if (!manager_) return;
    manager_->spatialPropertiesChangedForShape(this);
    manager_->setDirty();
}

// A missing manager, or a missing or invalid transform, counts as identity. A valid one is copied,
// so callers may change the result without touching the manager's object.
HGTransformPtr ComQuenlarFxShape::externalTransformAtTime(double frame) const {
    HGTransformPtr t = manager_ ? manager_->externalTransformForShape(this, frame) : nullptr;
    return t && t->isValid() ? t->copyTransform() : ComQuenlarFxHGTransform::transform();
}

// Appending makes the external transform act on the result of the user transform. Picking inverts
// this same product, so the order must match wherever the two are combined.
HGTransformPtr ComQuenlarFxShape::totalTransformAtTime(double frame) const {
    auto t = userTransformAtTime(frame);
    t->appendTransform(externalTransformAtTime(frame).get());
    return t;
}

bool ComQuenlarFxShape::hasFeature(const std::string& feature) const {
    auto it = features_.find(feature);
    return it != features_.end() && it->second.boolValue();
}

// The base shape has no geometry of its own. Its empty path makes pathWithBounds return an empty
// path and imageWithSize return null.
NSBezierPath::Ref ComQuenlarFxShape::shapePathAtTime(double) const { return NSBezierPath::bezierPath(); }
std::vector<ShapeHandle> ComQuenlarFxShape::handlesAtTime(double) const { return {}; }
bool ComQuenlarFxShape::moveHandle(std::int32_t, NSPoint, double) { return false; }

// Both axes are divided by the height, which keeps proportions: in bounds of 1920 by 1080 at the
// origin, the far corner becomes about (1.78, 1). Points are left unchanged when either side of
// the bounds is zero.
void ComQuenlarFxShape::convertShapePoints(NSPoint* points, long count, const NSRect& b) {
    if (points == nullptr || b.size.width == 0 || b.size.height == 0) return;
    for (long i = 0; i < count; ++i)
        points[i] = {(points[i].x - b.origin.x) / b.size.height, (points[i].y - b.origin.y) / b.size.height};
}

void ComQuenlarFxShape::convertShapePointsToBounds(NSPoint* points, long count, const NSRect& b) {
    if (points == nullptr) return;
    for (long i = 0; i < count; ++i)
        points[i] = {points[i].x * b.size.height + b.origin.x, points[i].y * b.size.height + b.origin.y};
}

// Same mapping as convertShapePointsToBounds, but as a transform that can be appended to others.
// With origin (100, 50) and height 200, the point (0.5, 0.5) goes to (200, 150).
HGTransformPtr ComQuenlarFxShape::transformToBounds(const NSRect& b) {
    auto t = ComQuenlarFxHGTransform::transform();
    // Elementary operations prepend: the translation is added first so that it applies last.
    t->translateXBy(b.origin.x, b.origin.y);
    t->scaleBy(b.size.height);
    return t;
}

// The corners run around the rectangle, so the same order serves a filled GL_POLYGON and a
// GL_LINE_LOOP. It issues its own glBegin and glEnd and must not be called inside another pair.
void ComQuenlarFxShape::drawRect(unsigned mode, const NSRect& r) {
    glBegin(mode);
    glVertex2d(r.origin.x, r.origin.y);
    glVertex2d(r.origin.x + r.size.width, r.origin.y);
    glVertex2d(r.origin.x + r.size.width, r.origin.y + r.size.height);
    glVertex2d(r.origin.x, r.origin.y + r.size.height);
    glEnd();
}

// Without keys the result is identity; before the first key or after the last, that key holds.
// Callers append to the result, so stored keys are handed out as copies.
HGTransformPtr ComQuenlarFxShape::userTransformAtTime(double frame, bool* isKeyframe) const {
    if (isKeyframe) *isKeyframe = keys_.count(frame) != 0;
    if (keys_.empty()) return ComQuenlarFxHGTransform::transform();
    // lower_bound finds the first key at or after the frame, so an exact hit is returned as
    // stored, without interpolation.
    auto next = keys_.lower_bound(frame);
    if (next == keys_.end()) return keys_.rbegin()->second->copyTransform();
    if (next->first == frame || next == keys_.begin()) return next->second->copyTransform();
    auto prev = std::prev(next);
    // With keys at 10 and 20, frame 12.5 gives a mix of 0.25. The divisor cannot be zero, since
    // map keys are distinct. If the two transforms cannot be interpolated, the earlier key holds.
    const double mix = (frame - prev->first) / (next->first - prev->first);
    auto t = ComQuenlarFxHGTransform::interpolatedTransformFrom(prev->second.get(), next->second.get(), mix);
    return t ? t : prev->second->copyTransform();
}

// Stores a copy of t and reports the change; an invalid transform is dropped and the present keys
// stay.
void ComQuenlarFxShape::setUserTransform(const ComQuenlarFxHGTransform& t, double frame) {
    if (!t.isValid()) {
        DXLOG("transform is not valid");
        return;
    }
    // With keyframing off, one key at 0 replaces all others. userTransformAtTime returns a lone
    // key for every frame, so the frame passed in does not matter then.
    if (!keyFraming_) keys_.clear();
    keys_[keyFraming_ ? frame : 0] = t.copyTransform();
    changed();
}

// Strictly before the frame, just as nextKeyFrameTime is strictly after it: with keys at 0, 10 and
// 20, frame 10 gives 0 and 20. Stepping through keys therefore never stays on the current one.
std::optional<double> ComQuenlarFxShape::previousKeyFrameTime(double frame) const {
    auto it = keys_.lower_bound(frame);
    if (it == keys_.begin()) return std::nullopt;
    return std::prev(it)->first;
}

std::optional<double> ComQuenlarFxShape::nextKeyFrameTime(double frame) const {
    auto it = keys_.upper_bound(frame);
    if (it == keys_.end()) return std::nullopt;
    return it->first;
}

// Carries the path from shape space into the coordinates of bounds: user transform, external
// transform, then scale and offset. The result is an empty path, not null, when there is nothing
// to draw or the mapping fails, so callers can use it directly.
NSBezierPath::Ref ComQuenlarFxShape::pathWithBounds(const NSRect& bounds, double frame) const {
    NSBezierPath::Ref path = shapePathAtTime(frame);
    if (!path || path->isEmpty()) return NSBezierPath::bezierPath();
    auto t = totalTransformAtTime(frame);
    t->appendTransform(transformToBounds(bounds).get());
    NSBezierPath::Ref mapped = t->transformBezierPath(path.get());
    return mapped ? mapped : NSBezierPath::bezierPath();
}

// The unit rectangle at the origin makes the last step an identity, so the result is in shape
// units with both transforms applied.
NSRect ComQuenlarFxShape::boundsAtTime(double frame) const { return pathWithBounds({{0, 0}, {1, 1}}, frame)->bounds(); }

// Adds the shape to a copy of the input mask: pixels whose centre lies inside the path become 255
// and the others keep their input value. Invalid input comes back unchanged.
ShapeMask ComQuenlarFxShape::getMaskWithInputMask(const ShapeMask& input, const NSRect& bounds, double frame) const {
    ShapeMask out = input;
    if (out.alpha.size() != static_cast<size_t>(out.width) * out.height || out.width <= 0 || out.height <= 0) {
        DXLOG("invalid mask");
        return out;
    }
    // The path in mask pixels: the bounds span the whole mask.
    const NSRect pixels{{0, 0}, {double(out.width), double(out.height)}};
    NSBezierPath::Ref path = pathWithBounds(bounds, frame);
    auto toPixels = ComQuenlarFxHGTransform::transform();
    // Moves the bounds to the origin first and then scales, so the bounds cover the mask exactly.
    // A side of zero length scales to 0 instead of dividing by it.
    toPixels->translateXBy(-bounds.origin.x, -bounds.origin.y);
    toPixels->appendTransform(
        std::make_shared<ComQuenlarFxHGTransform>(
            ComQuenlarFxHGTransform::Matrix{bounds.size.width != 0 ? pixels.size.width / bounds.size.width : 0, 0, 0, 0,
                                            bounds.size.height != 0 ? pixels.size.height / bounds.size.height : 0, 0, 0,
                                            0, 1})
            .get());
    NSBezierPath::Ref inPixels = toPixels->transformBezierPath(path.get());
    if (!inPixels || inPixels->isEmpty()) return out;
    const NSRect box = inPixels->bounds();
    // Only pixels the path's box touches are tested. A box from 2.3 to 6.4 gives x0 2 and x1 7, so
    // columns 2 to 6 are visited. Clamping to the mask keeps the index in range, and a box wholly
    // outside leaves an empty loop.
    const int x0 = std::max(0, int(std::floor(box.origin.x))), y0 = std::max(0, int(std::floor(box.origin.y)));
    const int x1 = std::min(out.width, int(std::ceil(box.origin.x + box.size.width)));
    const int y1 = std::min(out.height, int(std::ceil(box.origin.y + box.size.height)));
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (inPixels->containsPoint({x + 0.5, y + 0.5})) out.alpha[static_cast<size_t>(y) * out.width + x] = 255;
    return out;
}

// Decides whether a part number belongs to this shape, which owns the thousand numbers from
// partBase_ on. With a base of 2000, part 2016 is local part 16.
ComQuenlarFxOSCItem* ComQuenlarFxShape::itemForPart(std::int32_t part, std::uint32_t modifiers) {
    // Subtracting in 64 bits keeps extreme part numbers from overflowing before the range check.
    const std::int64_t local = std::int64_t(part) - partBase_;
    if (local < 0 || local > 999) return nullptr;
    // A bare click with Shift or Command belongs to the document (it extends the selection).
    if (local == 0 && (modifiers == kFxModifierKey_SHIFT || modifiers == kFxModifierKey_COMMAND)) return nullptr;
    return this;
}

// The current on-screen control converts the time when there is one; otherwise the frame stored in
// the time itself is used.
double ComQuenlarFxShape::frameOf(FxTime time) const {
    auto* osc = ComQuenlarFxOSC::current();
    return osc ? osc->frameForTime(time) : time.frame;
}

// One routine serves both passes: picking draws the geometry under part names, rendering draws it
// in colour. Handles appear only while the shape is selected, and they come after the outline so
// that they lie over it.
void ComQuenlarFxShape::drawWithActivePart(std::int32_t activePart, FxTime time) {
    const double frame = frameOf(time);
    if (ComQuenlarFxOSC::inSelectionPass()) {
        drawOutlineForSelectionWithPart(activePart, frame);
        if (selected_) drawHandlesForSelectionWithPart(activePart, frame);
    } else {
        drawOutlineForRenderingWithPart(activePart, frame);
        if (selected_) drawHandlesForRenderingWithPart(activePart, frame);
    }
    // Resets the name so that whatever is drawn next is not picked as the last part of this shape.
    glLoadName(osc_parts::kNone);
}

// The interior and a wide band along the outline carry the same body name, so a press on either
// takes hold of the shape.
void ComQuenlarFxShape::drawOutlineForSelectionWithPart(std::int32_t, double frame) const {
    NSBezierPath::Ref path = pathWithBounds(canvasBounds_, frame);
    glLoadName(GLuint(partBase_ + kBodyPart));
    ComQuenlarFxPolygonDrawing::fillPath(path.get());
    glLineWidth(float(kPickLineWidth * ComQuenlarFxOSC::backScalingFactor()));
    ComQuenlarFxPolygonDrawing::strokePath(path.get());
    glLineWidth(1);
}

void ComQuenlarFxShape::drawHandlesForSelectionWithPart(std::int32_t, double frame) const {
    const double size = kHandleSize * ComQuenlarFxOSC::backScalingFactor();
    auto t = totalTransformAtTime(frame);
    t->appendTransform(transformToBounds(canvasBounds_).get());
    // Handle positions are mapped once per point, so the squares keep their canvas size however
    // the shape is scaled or turned.
    for (const ShapeHandle& h : handlesAtTime(frame)) {
        const NSPoint c = t->transformPoint(h.point);
        if (!finite(c)) continue;
        // The name has to be set before drawRect, because glLoadName is not allowed between
        // glBegin and glEnd.
        glLoadName(GLuint(partBase_ + h.part));
        drawRect(GL_POLYGON, {{std::floor(c.x - size / 2), std::floor(c.y - size / 2)}, {size, size}});
    }
}

// Yellow marks a shape that is selected or whose body is the active part. The attribute push
// restores colour and line width for whoever draws next.
void ComQuenlarFxShape::drawOutlineForRenderingWithPart(std::int32_t activePart, double frame) const {
    NSBezierPath::Ref path = pathWithBounds(canvasBounds_, frame);
    const bool hot = activePart == partBase_ + kBodyPart;
    glPushAttrib(GL_CURRENT_BIT | GL_LINE_BIT);
    if (selected_ || hot) glColor4f(1, 1, 0, 1);
    else glColor4f(0.9f, 0.9f, 0.9f, 1);
    glLineWidth(float(ComQuenlarFxOSC::backScalingFactor()));
    ComQuenlarFxPolygonDrawing::strokePath(path.get());
    glPopAttrib();
}

// Uses the same size and rounding as the picking version, so the visible square and the area that
// responds to a press coincide. Change both together.
void ComQuenlarFxShape::drawHandlesForRenderingWithPart(std::int32_t activePart, double frame) const {
    const double size = kHandleSize * ComQuenlarFxOSC::backScalingFactor();
    auto t = totalTransformAtTime(frame);
    t->appendTransform(transformToBounds(canvasBounds_).get());
    glPushAttrib(GL_CURRENT_BIT);
    for (const ShapeHandle& h : handlesAtTime(frame)) {
        const NSPoint c = t->transformPoint(h.point);
        if (!finite(c)) continue;
        const NSRect r{{std::floor(c.x - size / 2), std::floor(c.y - size / 2)}, {size, size}};
        if (activePart == partBase_ + h.part) glColor4f(1, 0.3f, 0.1f, 1);
        else glColor4f(1, 1, 1, 1);
        drawRect(GL_POLYGON, r);
        glColor4f(0, 0, 0, 1);
        drawRect(GL_LINE_LOOP, r);
    }
    glPopAttrib();
}

// Runs the drawing chain backwards: bounds first, then the inverse of the combined transforms. A
// transform that cannot be inverted gives NaN, so the caller must test the point before using it.
NSPoint ComQuenlarFxShape::canvasToShape(NSPoint canvas, double frame) const {
    NSPoint p = canvas;
    convertShapePoints(&p, 1, canvasBounds_);
    auto inverse = totalTransformAtTime(frame);
    if (!inverse->invert()) return {NAN, NAN};
    return inverse->transformPoint(p);
}

// Starts a drag if the part and modifiers are accepted by itemForPart, and selects the shape. The
// part is kept relative to partBase_, which is the form moveHandle expects.
bool ComQuenlarFxShape::mouseDown(NSPoint p, std::int32_t part, std::uint32_t modifiers, bool* force, FxTime time) {
    if (!itemForPart(part, modifiers)) return false;
    selected_ = true;
    dragPart_ = part - partBase_;
    dragStart_ = p;
    // Drags are measured from this snapshot and not from the last event, so rounding does not add
    // up over a long drag.
    transformAtPress_ = userTransformAtTime(frameOf(time));
    if (force) *force = true;
    return true;
}

bool ComQuenlarFxShape::mouseDragged(NSPoint p, std::int32_t, std::uint32_t, bool* force, FxTime time) {
    // A dragPart_ of 0 means that no drag is under way, as mouseUp leaves it.
    if (dragPart_ == 0) return false;
    const double frame = frameOf(time);
    if (dragPart_ == kBodyPart) {
        // The body moves the user transform by the pointer's travel in shape units.
        const double h = canvasBounds_.size.height;
        if (h == 0) return false;
        // Travel is divided by the height to get shape units: 540 points in bounds 1080 high move
        // the shape by 0.5. It is appended after the user transform, so the shape's own scale and
        // rotation do not alter the direction.
        auto t = transformAtPress_->copyTransform();
        t->appendTransform(std::make_shared<ComQuenlarFxHGTransform>(
                               ComQuenlarFxHGTransform::Matrix{1, 0, 0, 0, 1, 0, (p.x - dragStart_.x) / h,
                                                               (p.y - dragStart_.y) / h, 1})
                               .get());
        setUserTransform(*t, frame);
    } else {
        // Handles live in untransformed shape space, so the pointer is taken back through both
        // transforms first. The manager hears of it only if moveHandle accepted the point.
        const NSPoint s = canvasToShape(p, frame);
        if (!finite(s)) return false;
        if (moveHandle(dragPart_, s, frame)) changed();
    }
    if (force) *force = true;
    return true;
}

bool ComQuenlarFxShape::mouseUp(NSPoint p, std::int32_t part, std::uint32_t modifiers, bool* force, FxTime time) {
    if (dragPart_ == 0) return false;
    // A release away from the press point applies that last position too. It must come before the
    // reset below, since mouseDragged needs both dragPart_ and the snapshot.
    if (p.x != dragStart_.x || p.y != dragStart_.y) mouseDragged(p, part, modifiers, force, time);
    dragPart_ = 0;
    transformAtPress_.reset();
    return true;
}

// Describes the controls for a shape's placement. The starting values are neutral: points at 0,
// scale 1 within a range of 0 to 10, and no rotation.
fnd::Array ComQuenlarFxShape::transformationParameters() {
    // Control types as the parameter factory numbers them: 0 slider, 3 angle, 6 point.
    auto point = [](const char* name, std::int64_t id) {
        return fnd::Value(fnd::Dictionary{{"ControlType", fnd::Value(std::int64_t(6))},
                                          {"Name", fnd::Value(name)},
                                          {"paramID", fnd::Value(id)},
                                          {"x", fnd::Value(0.0)},
                                          {"y", fnd::Value(0.0)}});
    };
    auto scale = [](const char* name, std::int64_t id) {
        return fnd::Value(fnd::Dictionary{{"ControlType", fnd::Value(std::int64_t(0))},
                                          {"Name", fnd::Value(name)},
                                          {"paramID", fnd::Value(id)},
                                          {"Slider_Min", fnd::Value(0.0)},
                                          {"Slider_Max", fnd::Value(10.0)},
                                          {"Slider_Val", fnd::Value(1.0)}});
    };
    return {point("Position", 5030),
            scale("Scale X", 5031),
            scale("Scale Y", 5032),
            fnd::Value(fnd::Dictionary{{"ControlType", fnd::Value(std::int64_t(3))},
                                       {"Name", fnd::Value("Rotation")},
                                       {"paramID", fnd::Value(std::int64_t(5033))},
                                       {"Angle_Val", fnd::Value(0.0)}}),
            point("Anchor", 5034),
            point("Roundness", 5035)};
}

// The transform is listed beside the shapes because each keyframe archives one as an object of its
// own.
void ComQuenlarFxShape::registerArchiveClasses() {
    auto& registry = fnd::ClassRegistry::shared();
    registry.registerClass<ComQuenlarFxHGTransform>("ComQuenlarFxHGTransform");
    registry.registerClass<ComQuenlarFxShape>("ComQuenlarFxShape");
    registry.registerClass<ComQuenlarFxBezierShape>("ComQuenlarFxBezierShape");
    registry.registerClass<ComQuenlarFxRoundedRectangleShape>("ComQuenlarFxRoundedRectangleShape");
    registry.registerClass<ComQuenlarFxProjectionShape>("ComQuenlarFxProjectionShape");
}

// Writes the state common to all shapes; subclasses call it first and then add their geometry. The
// manager, part base, canvas bounds and content providers are not archived, so they have to be set
// again after decoding.
void ComQuenlarFxShape::encodeWithCoder(fnd::Coder& coder) const {
    coder.encodeInt64(identifier_, "identifier");
    coder.encodeObject(fnd::Value(mode_), "mode");
    coder.encodeInt64(version_, "version");
    coder.encodeObject(fnd::Value(features_), "features");
    coder.encodeBool(selected_, "selected");
    coder.encodeBool(keyFraming_, "keyFraming");
    fnd::Array keys;
    for (const auto& [time, t] : keys_) {
        fnd::Dictionary key;
        key["time"] = fnd::Value(time);
        key["transform"] = fnd::Value(std::static_pointer_cast<fnd::Object>(t->copyTransform()));
        keys.push_back(fnd::Value(key));
    }
    coder.encodeObject(fnd::Value(keys), "propUserTransformKeyframes");
}

// Reads back what encodeWithCoder wrote and tolerates gaps: a mode or features entry of the wrong
// type leaves the present value. A missing identifier becomes -1, which setShapeManager replaces
// on attaching.
void ComQuenlarFxShape::initWithCoder(fnd::Coder& coder) {
    identifier_ = coder.containsValueForKey("identifier") ? coder.decodeInt64ForKey("identifier") : -1;
    const fnd::Value mode = coder.decodeObjectForKey("mode");
    if (const std::string* m = mode.string()) mode_ = *m;
    version_ = coder.decodeInt64ForKey("version");
    const fnd::Value features = coder.decodeObjectForKey("features");
    if (const fnd::Dictionary* f = features.dictionary()) features_ = *f;
    selected_ = coder.decodeBoolForKey("selected");
    keyFraming_ = coder.decodeBoolForKey("keyFraming");
    keys_.clear();
    const fnd::Value keys = coder.decodeObjectForKey("propUserTransformKeyframes");
    if (const fnd::Array* a = keys.array())
        for (const fnd::Value& k : *a) {
            const fnd::Dictionary* d = k.dictionary();
            if (!d) continue;
            auto time = d->find("time"), t = d->find("transform");
            if (time == d->end() || t == d->end()) continue;
            auto transform = t->second.objectAs<ComQuenlarFxHGTransform>();
            // A time that is not a number becomes NaN and is dropped below. Stored as a key, NaN
            // would break the ordering that the map's searches depend on.
            const double when = time->second.doubleValue(NAN);
            // A damaged key is dropped rather than animating through garbage.
            if (!transform || !transform->isValid() || !std::isfinite(when)) {
                DXLOG("invalid keyframe");
                continue;
            }
            // If two entries have the same time, the later one wins.
            keys_[when] = transform;
        }
}

// An absent entry keeps the present value, while one of the wrong type fails the call. Both types
// are checked before anything is stored, so a failure here leaves the shape as it was.
bool ComQuenlarFxShape::initWithDefaultProperties(const fnd::Dictionary& p) {
    const fnd::Value& mode = valueFor(p, "mode");
    const fnd::Value& features = valueFor(p, "features");
    if ((!mode.isNull() && !mode.string()) || (!features.isNull() && !features.dictionary())) {
        DXLOG("invalid shape properties");
        return false;
    }
    if (const std::string* m = mode.string()) mode_ = *m;
    if (const fnd::Dictionary* f = features.dictionary()) features_ = *f;
    version_ = valueFor(p, "version").intValue(int(version_));
    return true;
}

void ComQuenlarFxShape::startedTrackingAtTime(double frame) {
    // The placement at the start holds there whatever keys come later.
    keys_[frame] = userTransformAtTime(frame);
    changed();
}

// A new manager gets the full attachment, which queues the mask parameters itself; for the present
// one only the queueing is repeated.
void ComQuenlarFxShape::resetupTransformationParametersWithShapeManager(ComQuenlarFxShapeDelegate* manager) {
    if (!manager) return;
    if (manager_ != manager) setShapeManager(manager);
    else queueMaskParameters();
}

// Fills a newly made shape for the copy methods. Transforms are duplicated so that editing one
// shape cannot move the other, while the content providers are shared. Keys already in o are not
// cleared, so o should have none.
void ComQuenlarFxShape::copyStateTo(ComQuenlarFxShape& o) const {
    o.manager_ = nullptr;  // a copy is attached on its own
    o.identifier_ = identifier_;
    o.mode_ = mode_;
    o.version_ = version_;
    o.features_ = features_;
    o.selected_ = selected_;
    o.partBase_ = partBase_;
    o.canvasBounds_ = canvasBounds_;
    o.keyFraming_ = keyFraming_;
    o.providers_ = providers_;
    for (const auto& [time, t] : keys_) o.keys_[time] = t->copyTransform();
}

std::shared_ptr<fnd::Object> ComQuenlarFxShape::copy() const {
    auto c = std::make_shared<ComQuenlarFxShape>();
    copyStateTo(*c);
    return c;
}

// Archives a copy, which gives the archiver an owning pointer even if this shape has no shared
// owner. The classes are registered first, and on failure the pasteboard keeps what it had.
bool ComQuenlarFxShape::copyToPasteBoard() const {
    registerArchiveClasses();
    fnd::Error error;
    auto self = copy();
    auto data = fnd::KeyedArchiver::archivedDataWithRootObject(fnd::Value(self), &error);
    if (!data) {
        DXLOG(error.description());
        return false;
    }
    ComQuenlarFxPasteboard::setData(*data, "pbTypeShape");
    return true;
}

// --- Bézier shapes ---

void ComQuenlarFxBezierShape::encodeWithCoder(fnd::Coder& coder) const {
    ComQuenlarFxShape::encodeWithCoder(coder);
    // Each node takes 48 bytes: point, incoming, outgoing, as x and y doubles. readRecords splits
    // the data by the same size and order, so the two must change together.
    fnd::Data points(nodes_.size() * sizeof(double) * 6);
    for (size_t i = 0; i < nodes_.size(); ++i) {
        const double v[6] = {nodes_[i].point.x,    nodes_[i].point.y,    nodes_[i].incoming.x,
                             nodes_[i].incoming.y, nodes_[i].outgoing.x, nodes_[i].outgoing.y};
        std::memcpy(points.data() + i * sizeof v, v, sizeof v);
    }
    coder.encodeObject(fnd::Value(points), "points");
    coder.encodeObject(
        fnd::Value(fnd::Array{fnd::Value(std::int64_t(options_[0])), fnd::Value(std::int64_t(options_[1])),
                              fnd::Value(std::int64_t(options_[2]))}),
        "bezierOptions");
}

void ComQuenlarFxBezierShape::initWithCoder(fnd::Coder& coder) {
    ComQuenlarFxShape::initWithCoder(coder);
    int options[3] = {2, 2, 2};
    readOptions(coder.decodeObjectForKey("bezierOptions"), options);
    // setPoints leaves the nodes alone when it refuses its input. Clearing them first means a
    // damaged archive gives an empty shape and not the previous outline.
    nodes_.clear();
    nodeSelected_.clear();
    setPoints(readRecords(coder.decodeObjectForKey("points")), options, 0);
}

// Unlike decoding, this reports missing or damaged points as a failure. The base properties have
// already been applied by then.
bool ComQuenlarFxBezierShape::initWithDefaultProperties(const fnd::Dictionary& p) {
    if (!ComQuenlarFxShape::initWithDefaultProperties(p)) return false;
    int options[3] = {2, 2, 2};
    readOptions(valueFor(p, "bezierOptions"), options);
    return setPoints(readRecords(valueFor(p, "points")), options, 0);
}

// Beyond the shared state, a copy must carry each field of the subclass itself. A field added to
// this class needs a line here as well as in the archive methods.
std::shared_ptr<fnd::Object> ComQuenlarFxBezierShape::copy() const {
    auto c = std::make_shared<ComQuenlarFxBezierShape>();
    copyStateTo(*c);
    c->nodes_ = nodes_;
    c->nodeSelected_ = nodeSelected_;
    std::memcpy(c->options_, options_, sizeof options_);
    return c;
}

std::shared_ptr<ComQuenlarFxBezierShape> ComQuenlarFxBezierShape::initWithPoints(
    const std::vector<BezierRecord>& records, const int bezierOptions[3], double frame) {
    auto shape = std::make_shared<ComQuenlarFxBezierShape>();
    return shape->setPoints(records, bezierOptions, frame) ? shape : nullptr;
}

// Replaces all nodes, or none: at least three are needed and each coordinate must be finite, which
// is checked before anything is stored. Success also clears the node selection, and null options
// keep the present ones.
bool ComQuenlarFxBezierShape::setPoints(const std::vector<BezierRecord>& records, const int bezierOptions[3], double) {
    if (records.size() < 3) {
        DXLOG_CODE("Too few points", records.size());
        return false;
    }
    for (const BezierRecord& r : records)
        if (!finite(r.point) || !finite(r.incoming) || !finite(r.outgoing)) {
            DXLOG("float is nan or inf");
            return false;
        }
    nodes_ = records;
    nodeSelected_.assign(nodes_.size(), false);
    if (bezierOptions)
        for (int i = 0; i < 3; ++i) options_[i] = bezierOptions[i];
    return true;
}

// Builds a closed outline from the nodes, or an empty path when there are fewer than three.
// Segments are straight only if the second and third options are both 1.
NSBezierPath::Ref ComQuenlarFxBezierShape::shapePathAtTime(double) const {
    auto path = NSBezierPath::bezierPath();
    if (nodes_.size() < 3) return path;
    const bool curves = options_[1] != 1 || options_[2] != 1;
    path->moveToPoint(nodes_[0].point);
    // The modulo wraps the last step to node 0: three nodes give 0 to 1, 1 to 2 and 2 to 0. The
    // final segment is drawn explicitly because closePath alone would join the ends with a
    // straight line and ignore the control points.
    for (size_t k = 1; k <= nodes_.size(); ++k) {
        const BezierRecord& a = nodes_[k - 1];
        const BezierRecord& b = nodes_[k % nodes_.size()];
        if (curves)
            path->curveToPoint(b.point, {a.point.x + a.outgoing.x, a.point.y + a.outgoing.y},
                               {b.point.x + b.incoming.x, b.point.y + b.incoming.y});
        else path->lineToPoint(b.point);
    }
    path->closePath();
    return path;
}

std::vector<ShapeHandle> ComQuenlarFxBezierShape::handlesAtTime(double) const {
    std::vector<ShapeHandle> handles;
    for (size_t i = 0; i < nodes_.size(); ++i) {
        const BezierRecord& n = nodes_[i];
        handles.push_back({partForNode(i), n.point});
        // A zero offset would put the control handle exactly on its node, where the two could not
        // be told apart, so none is listed.
        if (n.incoming.x != 0 || n.incoming.y != 0)
            handles.push_back({partForNode(i) + 1, {n.point.x + n.incoming.x, n.point.y + n.incoming.y}});
        if (n.outgoing.x != 0 || n.outgoing.y != 0)
            handles.push_back({partForNode(i) + 2, {n.point.x + n.outgoing.x, n.point.y + n.outgoing.y}});
    }
    return handles;
}

// Undoes the numbering: handles start at 16 with four numbers per node. Part 25 gives 9, so node 2
// and remainder 1, its incoming handle; remainder 3 is unused and refused.
bool ComQuenlarFxBezierShape::moveHandle(std::int32_t part, NSPoint s, double) {
    if (part < 16 || !finite(s)) return false;
    const size_t node = size_t(part - 16) / 4;
    const int which = (part - 16) % 4;
    if (node >= nodes_.size() || which > 2) return false;
    BezierRecord& n = nodes_[node];
    // The controls are offsets, so moving a node carries them along. A control is stored relative
    // to the node's present position.
    if (which == 0) n.point = s;
    else if (which == 1) n.incoming = {s.x - n.point.x, s.y - n.point.y};
    else n.outgoing = {s.x - n.point.x, s.y - n.point.y};
    return true;
}

// Drops points that lie close to the line between their neighbours and turns the rest into corners
// with no control offsets. Neighbours come from the input, not from the points kept so far. Fewer
// than three points are returned as they are, but the result can have fewer than three, which
// setPoints would refuse.
std::vector<BezierRecord> ComQuenlarFxBezierShape::smoothPoints(const std::vector<BezierRecord>& records,
                                                                double tolerance) {
    if (records.size() < 3) return records;
    std::vector<BezierRecord> out;
    const size_t n = records.size();
    for (size_t i = 0; i < n; ++i) {
        const NSPoint a = records[(i + n - 1) % n].point, p = records[i].point, b = records[(i + 1) % n].point;
        const double dx = b.x - a.x, dy = b.y - a.y, span = std::hypot(dx, dy);
        // Distance of p from the line a–b (from a when the neighbours coincide).
        const double off =
            span > 0 ? std::abs(dx * (p.y - a.y) - dy * (p.x - a.x)) / span : std::hypot(p.x - a.x, p.y - a.y);
        // The tolerance is relative to the distance between the neighbours. With neighbours 10
        // apart and a point 0.3 off the line, 0.05 allows 0.5 and drops the point, while 0.02
        // allows 0.2 and keeps it.
        if (off > tolerance * span) out.push_back({p, {0, 0}, {0, 0}});
    }
    return out;
}

// --- Rounded rectangles and projection surfaces ---

std::shared_ptr<ComQuenlarFxRoundedRectangleShape> ComQuenlarFxRoundedRectangleShape::initWithBounds(const NSRect& r) {
    if (!finite(r.origin) || !std::isfinite(r.size.width) || !std::isfinite(r.size.height) || r.size.width <= 0 ||
        r.size.height <= 0) {
        DXLOG("invalid bounds");
        return nullptr;
    }
    auto shape = std::make_shared<ComQuenlarFxRoundedRectangleShape>();
    shape->rect_ = r;
    // The default radius is a fixed share of the shorter side, so it scales with the rectangle.
    shape->radius_ = kDefaultRadius * std::min(r.size.width, r.size.height);
    return shape;
}

NSBezierPath::Ref ComQuenlarFxRoundedRectangleShape::shapePathAtTime(double) const {
    // A rectangle without size is what a failed decode leaves behind; it draws as an empty path.
    if (rect_.size.width <= 0 || rect_.size.height <= 0) return NSBezierPath::bezierPath();
    return NSBezierPath::bezierPathWithRoundedRect(rect_, radius_, radius_);
}

// The corners run around the rectangle under parts 16, 20, 24 and 28. moveHandle relies on this
// order to find the opposite corner.
std::vector<ShapeHandle> ComQuenlarFxRoundedRectangleShape::handlesAtTime(double) const {
    const double x0 = rect_.origin.x, y0 = rect_.origin.y;
    const double x1 = x0 + rect_.size.width, y1 = y0 + rect_.size.height;
    return {{16, {x0, y0}}, {20, {x1, y0}}, {24, {x1, y1}}, {28, {x0, y1}}};
}

bool ComQuenlarFxRoundedRectangleShape::moveHandle(std::int32_t part, NSPoint s, double frame) {
    if (!finite(s) || part < 16 || part > 28 || (part - 16) % 4 != 0) return false;
    const auto corners = handlesAtTime(frame);
    // Two steps round the rectangle is the opposite corner: part 20 is corner 1, so corner 3 is
    // used with the pointer to span the new rectangle.
    const NSPoint opposite = corners[size_t(((part - 16) / 4 + 2) % 4)].point;
    const NSRect r{{std::min(s.x, opposite.x), std::min(s.y, opposite.y)},
                   {std::abs(s.x - opposite.x), std::abs(s.y - opposite.y)}};
    // Refuses a flat rectangle, so the stored sides stay positive. An accepted move also resets
    // the radius to the default share of the new shorter side.
    if (r.size.width <= 0 || r.size.height <= 0) return false;
    rect_ = r;
    radius_ = kDefaultRadius * std::min(r.size.width, r.size.height);
    return true;
}

// corners must point to at least four points. Each is tested as it is copied, and one that is not
// finite makes the result null.
std::shared_ptr<ComQuenlarFxProjectionShape> ComQuenlarFxProjectionShape::initWithPoints(const NSPoint* corners,
                                                                                         const double*) {
    if (corners == nullptr) {
        DXLOG("points = nil");
        return nullptr;
    }
    auto shape = std::make_shared<ComQuenlarFxProjectionShape>();
    for (int i = 0; i < 4; ++i) {
        if (!finite(corners[i])) {
            DXLOG("float is nan or inf");
            return nullptr;
        }
        shape->corners_[size_t(i)] = corners[i];
    }
    return shape;
}

// Joins the corners in stored order, so that order decides whether the outline is a plain
// quadrilateral or crosses itself.
NSBezierPath::Ref ComQuenlarFxProjectionShape::shapePathAtTime(double) const {
    auto path = NSBezierPath::bezierPath();
    path->moveToPoint(corners_[0]);
    for (int i = 1; i < 4; ++i) path->lineToPoint(corners_[size_t(i)]);
    path->closePath();
    return path;
}

std::vector<ShapeHandle> ComQuenlarFxProjectionShape::handlesAtTime(double) const {
    std::vector<ShapeHandle> h;
    for (size_t i = 0; i < 4; ++i) h.push_back({16 + 4 * std::int32_t(i), corners_[i]});
    return h;
}

// Corners move freely, with no rectangle to preserve. Parts 16, 20, 24 and 28 match those from
// handlesAtTime; the numbers between them are refused.
bool ComQuenlarFxProjectionShape::moveHandle(std::int32_t part, NSPoint s, double) {
    if (!finite(s) || part < 16 || part > 28 || (part - 16) % 4 != 0) return false;
    corners_[size_t((part - 16) / 4)] = s;
    return true;
}

void ComQuenlarFxRoundedRectangleShape::encodeWithCoder(fnd::Coder& coder) const {
    ComQuenlarFxShape::encodeWithCoder(coder);
    coder.encodeObject(fnd::Value(fnd::Array{fnd::Value(rect_.origin.x), fnd::Value(rect_.origin.y),
                                             fnd::Value(rect_.size.width), fnd::Value(rect_.size.height)}),
                       "bounds");
    coder.encodeDouble(radius_, "radius");
}

void ComQuenlarFxRoundedRectangleShape::initWithCoder(fnd::Coder& coder) {
    ComQuenlarFxShape::initWithCoder(coder);
    // Starts from an empty rectangle, so unreadable bounds leave a shape that draws nothing. The
    // radius is read only after the bounds because setRadius limits it by their size.
    rect_ = {};
    radius_ = 0;
    if (readRect(coder.decodeObjectForKey("bounds"), &rect_)) setRadius(coder.decodeDoubleForKey("radius"));
}

bool ComQuenlarFxRoundedRectangleShape::initWithDefaultProperties(const fnd::Dictionary& p) {
    if (!ComQuenlarFxShape::initWithDefaultProperties(p) || !readRect(valueFor(p, "bounds"), &rect_)) return false;
    // A missing radius arrives as NaN, which setRadius turns into the default.
    setRadius(valueFor(p, "radius").doubleValue(NAN));
    return true;
}

// Limits the radius to half the shorter side: in a rectangle of 200 by 100, a radius of 80 becomes
// 50. A negative or non-finite radius selects the default, where 2 * most is the shorter side
// again. The rectangle must be set first.
void ComQuenlarFxRoundedRectangleShape::setRadius(double radius) {
    const double most = std::min(rect_.size.width, rect_.size.height) / 2;
    radius_ = std::isfinite(radius) && radius >= 0 ? std::min(radius, most) : kDefaultRadius * 2 * most;
}

std::shared_ptr<fnd::Object> ComQuenlarFxRoundedRectangleShape::copy() const {
    auto c = std::make_shared<ComQuenlarFxRoundedRectangleShape>();
    copyStateTo(*c);
    c->rect_ = rect_;
    c->radius_ = radius_;
    return c;
}

void ComQuenlarFxProjectionShape::encodeWithCoder(fnd::Coder& coder) const {
    ComQuenlarFxShape::encodeWithCoder(coder);
    // Written as x, y pairs in corner order, the eight numbers readCorners expects.
    fnd::Array corners;
    for (const NSPoint& p : corners_) {
        corners.push_back(fnd::Value(p.x));
        corners.push_back(fnd::Value(p.y));
    }
    coder.encodeObject(fnd::Value(corners), "corners");
}

void ComQuenlarFxProjectionShape::initWithCoder(fnd::Coder& coder) {
    ComQuenlarFxShape::initWithCoder(coder);
    // If the stored corners are unreadable, all four stay at the origin.
    corners_ = {};
    readCorners(coder.decodeObjectForKey("corners"), &corners_);
}

bool ComQuenlarFxProjectionShape::initWithDefaultProperties(const fnd::Dictionary& p) {
    return ComQuenlarFxShape::initWithDefaultProperties(p) && readCorners(valueFor(p, "corners"), &corners_);
}

std::shared_ptr<fnd::Object> ComQuenlarFxProjectionShape::copy() const {
    auto c = std::make_shared<ComQuenlarFxProjectionShape>();
    copyStateTo(*c);
    c->corners_ = corners_;
    return c;
}

// --- Bézier handles and node selection ---

namespace {

// A w x h premultiplied RGBA image, bottom row first: a square for nodes, a disc for control handles,
// filled in the state's colour and edged in black.
std::vector<std::uint8_t> handleBitmap(int w, bool disc, const std::uint8_t fill[3]) {
    std::vector<std::uint8_t> px(size_t(w) * w * 4, 0);
    // Distances are taken from the centre of the pixel grid. For a disc 6 wide, c is 2.5 and
    // pixels up to 2.75 away belong to it, those beyond 1.75 being black: (2, 2) is filled, (1, 1)
    // is edge and (0, 0) stays transparent.
    const double c = (w - 1) / 2.0, r = w / 2.0;
    for (int y = 0; y < w; ++y)
        for (int x = 0; x < w; ++x) {
            const double d = std::hypot(x - c, y - c);
            const bool inside = !disc || d <= r - 0.25;
            if (!inside) continue;
            const bool edge = disc ? d > r - 1.25 : (x == 0 || y == 0 || x == w - 1 || y == w - 1);
            std::uint8_t* p = &px[(size_t(y) * w + x) * 4];
            for (int k = 0; k < 3; ++k) p[k] = edge ? 0 : fill[k];
            p[3] = 255;
        }
    return px;
}

}  // namespace

// Returns the image for a handle in a given state, building it on first use and keeping it for
// later calls. Part 0 is a node, 1 and 2 are its controls, which are drawn two pixels smaller.
HandleTexturePtr ComQuenlarFxBezierShape::handleTextureForPart(int part, bool highlight, bool isKeyframe,
                                                               bool isAnimated) {
    if (part < 0 || part > 2) {
        DXLOG_CODE("unknown handle part", part);
        return nullptr;
    }
    static std::mutex lock;
    static std::map<int, HandleTexturePtr> textures;
    // The three flags fill the low bits and the part sits above them, so no two states collide:
    // part 1, highlighted on a keyframe, is 8 + 4 + 2 = 14.
    const int key = part * 8 + (highlight ? 4 : 0) + (isKeyframe ? 2 : 0) + (isAnimated ? 1 : 0);
    std::lock_guard<std::mutex> g(lock);
    // The reference creates the entry, which is filled below while the lock is held. If no texture
    // could be made the entry stays null, and the next call tries again.
    HandleTexturePtr& t = textures[key];
    if (!t) {
        // Highlight over keyframe over animated over plain.
        static const std::uint8_t kHighlight[3] = {255, 77, 26}, kKeyframe[3] = {255, 220, 0},
                                  kAnimated[3] = {110, 170, 255}, kPlain[3] = {255, 255, 255};
        const std::uint8_t* fill = highlight ? kHighlight : isKeyframe ? kKeyframe : isAnimated ? kAnimated : kPlain;
        const int w = part == 0 ? int(kHandleSize) : int(kHandleSize) - 2;
        t = ComQuenlarFxImageTexture::initWithBitmap(handleBitmap(w, part != 0, fill), w, w, 4, size_t(w) * 4);
    }
    return t;
}

void ComQuenlarFxBezierShape::drawHandlesForRenderingWithPart(std::int32_t activePart, double frame) const {
    const double scale = ComQuenlarFxOSC::backScalingFactor();
    bool isKeyframe = false;
    // Builds the same product as totalTransformAtTime step by step, because only the user
    // transform can say whether the frame has a key.
    auto t = userTransformAtTime(frame, &isKeyframe);
    t->appendTransform(externalTransformAtTime(frame).get());
    t->appendTransform(transformToBounds(canvasBounds()).get());
    const bool animated = hasKeyframes();
    glPushAttrib(GL_ENABLE_BIT | GL_COLOR_BUFFER_BIT | GL_CURRENT_BIT);
    glEnable(GL_BLEND);
    // The bitmaps are premultiplied, so the source is added at full strength. The attribute push
    // above covers both the blend switch and this function, and the pop restores them.
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    for (const ShapeHandle& h : handlesAtTime(frame)) {
        const NSPoint c = t->transformPoint(h.point);
        if (!finite(c)) continue;
        const int which = (h.part - 16) % 4;
        // A handle lights up when it is the active part. A selected node lights only its own
        // square, not its controls.
        const bool lit = activePart == partBase() + h.part || (which == 0 && isNodeSelected(size_t(h.part - 16) / 4));
        HandleTexturePtr texture = handleTextureForPart(which, lit, isKeyframe, animated);
        if (!texture) continue;
        const CGSize s = texture->size();
        const double w = s.width * scale, hgt = s.height * scale;
        texture->drawWithBounds(CGRectMake(std::floor(c.x - w / 2), std::floor(c.y - hgt / 2), w, hgt));
    }
    glPopAttrib();
}

// Selects the nodes whose canvas position lies in r, edges included. It only ever adds: nodes
// selected before stay selected even outside r, so a caller wanting a new selection has to clear
// the old one first.
void ComQuenlarFxBezierShape::selectNodesInRect(const NSRect& r, double frame) {
    auto t = totalTransformAtTime(frame);
    t->appendTransform(transformToBounds(canvasBounds()).get());
    nodeSelected_.resize(nodes_.size(), false);
    // A rectangle dragged to the left or downwards can have negative sides: origin 100 and width
    // -40 must cover 60 to 100, so the ends are sorted first.
    const double x0 = std::min(r.origin.x, r.origin.x + r.size.width), x1 = std::max(r.origin.x, r.origin.x + r.size.width);
    const double y0 = std::min(r.origin.y, r.origin.y + r.size.height), y1 = std::max(r.origin.y, r.origin.y + r.size.height);
    for (size_t i = 0; i < nodes_.size(); ++i) {
        const NSPoint c = t->transformPoint(nodes_[i].point);
        if (finite(c) && c.x >= x0 && c.x <= x1 && c.y >= y0 && c.y <= y1) nodeSelected_[i] = true;
    }
}
