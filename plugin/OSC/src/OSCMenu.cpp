/*
 * Shows a menu inside the OpenGL view and turns mouse events into item actions. Items are laid out
 * relative to the menu's origin, drawn once into an image and uploaded as a texture, which is
 * reused until an item, the highlight or the size changes. In a selection pass plain rectangles
 * carrying part numbers are drawn instead, and those numbers lead back to items when the mouse is
 * pressed or moved. Press, drag and release share the pressed state, the drag flag and the
 * highlight, and the highlighted item's action is performed on release. A one-item subclass serves
 * as a message that is dismissed by a click.
 */
#include "osc/OSCMenu.h"

#include <algorithm>
#include <cmath>

#include "appkit/NSBezierPath.h"
#include "appkit/NSColor.h"
#include "appkit/NSFont.h"
#include "appkit/NSGraphicsContext.h"
#include "misc/Log.h"

namespace {

// Smallest row height, margin at either end, space between image and title, and width of the check
// mark column.
constexpr double kItemHeight = 18, kPadding = 6, kImageGap = 4, kStateMark = 14;

NSStringAttributes titleAttributes(bool enabled) {
    NSStringAttributes a;
    a.font = NSFont::menuFontOfSize(12);
    a.foregroundColor = enabled ? NSColor::colorWithDeviceWhite(1, 1) : NSColor::colorWithDeviceWhite(0.55, 1);
    return a;
}

}  // namespace

ComQuenlarFxOSCMenu::ComQuenlarFxOSCMenu(std::int32_t partBegin) : partBegin_(partBegin) {}

ComQuenlarFxOSCMenu::~ComQuenlarFxOSCMenu() {
    // Deleting a texture needs its OpenGL context to be current, so the last reference must be
    // released where that holds.
    if (texture_ != 0) glDeleteTextures(1, &texture_);
}

// Null entries are dropped here, so the rest of the class dereferences items without testing. Part
// numbers depend on the item count, so they shift when the list changes length.
void ComQuenlarFxOSCMenu::setMenuItems(std::vector<NSMenuItem::Ref> items) {
    items_.clear();
    for (auto& item : items)
        if (item) items_.push_back(std::move(item));
    // A highlight on an item that is gone could otherwise still be chosen on release.
    if (highlighted_ && std::find(items_.begin(), items_.end(), highlighted_) == items_.end()) highlighted_.reset();
    invalidateTexture();
}

// With duplicate tags the first item wins; null if there is none.
NSMenuItem::Ref ComQuenlarFxOSCMenu::itemWithTag(NSInteger tag) const {
    for (const auto& item : items_)
        if (item->tag() == tag) return item;
    return nullptr;
}

// Numbers run backwards from the first item. With partBegin_ 100 and three items, indices 0, 1 and
// 2 get 103, 102 and 101; 100 itself is not used.
std::int32_t ComQuenlarFxOSCMenu::partForItemAtIndex(NSInteger index) const {
    return partBegin_ + std::int32_t(items_.size()) - std::int32_t(index);
}

NSMenuItem::Ref ComQuenlarFxOSCMenu::menuItemForPart(std::int32_t part) const {
    // Inverse of partForItemAtIndex, in 64 bits so that an arbitrary part cannot overflow. With
    // partBegin_ 100 and three items, 103 gives index 0, while 104 gives -1 and is refused.
    const std::int64_t index = std::int64_t(partBegin_) + std::int64_t(items_.size()) - part;
    if (part <= partBegin_ || index < 0 || index >= std::int64_t(items_.size())) return nullptr;
    return items_[size_t(index)];
}

NSInteger ComQuenlarFxOSCMenu::indexOfItemWithRepresentedObject(const fnd::Value& object) const {
    for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i]->representedObject() == object) return NSInteger(i);
    return -1;
}

NSMenuItem::Ref ComQuenlarFxOSCMenu::itemAtIndex(NSInteger index) const {
    return index >= 0 && size_t(index) < items_.size() ? items_[size_t(index)] : nullptr;
}

void ComQuenlarFxOSCMenu::setHighlightedMenuItem(const NSMenuItem::Ref& item) {
    // Setting the same item again must not discard the texture, since this runs on every pointer
    // move.
    if (item == highlighted_) return;
    highlighted_ = item;
    invalidateTexture();
}

NSSize ComQuenlarFxOSCMenu::imageSizeForItem(const NSMenuItem& item) const {
    if (!item.image()) return {0, 0};
    const NSSize s = item.image()->size();
    // Tall images shrink to 16 with their proportions kept, so 64 by 32 becomes 32 by 16; smaller
    // ones are not enlarged.
    const double k = s.height > kItemHeight - 2 ? (kItemHeight - 2) / s.height : 1;
    return {s.width * k, s.height * k};
}

NSSize ComQuenlarFxOSCMenu::itemSize(const NSMenuItem& item) const {
    const NSSize image = imageSizeForItem(item);
    // Enabled and disabled titles differ in colour alone, so either set of attributes measures the
    // same.
    const NSSize text = item.title().empty() ? NSSize{0, 0} : NSStringSize(item.title(), titleAttributes(true));
    // Must add up what drawMenuItem steps over. A 16 wide image and a 40 wide title need 12 + 16 +
    // 40 + 4 = 72 plus the indentation, and 14 more with state marks.
    double w = kPadding * 2 + indentationForLevel(item.indentationLevel()) + image.width + text.width;
    if (image.width > 0 && text.width > 0) w += kImageGap;
    if (showStateMark_) w += kStateMark;
    return {std::ceil(w), std::max(kItemHeight, std::ceil(std::max(image.height, text.height) + 4))};
}

// Rectangles in item order, relative to the menu's lower left corner. Drawing, picking and
// dragging all use them, so they agree on where an item is.
std::vector<NSRect> ComQuenlarFxOSCMenu::itemRects() const {
    std::vector<NSSize> sizes;
    double w = 0, h = 0;
    for (const auto& item : items_) {
        sizes.push_back(itemSize(*item));
        w = std::max(w, sizes.back().width);
        h = std::max(h, sizes.back().height);
    }
    std::vector<NSRect> rects;
    if (horizontal_) {
        double x = 0;
        for (const NSSize& s : sizes) {
            rects.push_back({{x, 0}, {s.width, h}});
            x += s.width;
        }
    } else {
        // The first item on top.
        double y = 0;
        // y grows upwards, so stacking starts with the last item. Heights 18 and 20 put the second
        // item at y = 0 and the first at y = 20.
        for (auto it = sizes.rbegin(); it != sizes.rend(); ++it) {
            rects.push_back({{0, y}, {w, it->height}});
            y += it->height;
        }
        // Back to item order, because callers index this list like items_.
        std::reverse(rects.begin(), rects.end());
    }
    return rects;
}

NSRect ComQuenlarFxOSCMenu::bounds() const {
    double w = 0, h = 0;
    for (const NSRect& r : itemRects()) {
        w = std::max(w, r.origin.x + r.size.width);
        h = std::max(h, r.origin.y + r.size.height);
    }
    return {position(), {w, h}};
}

// Adds the menu's origin to the item's rectangle. An unknown part gives an empty rectangle.
NSRect ComQuenlarFxOSCMenu::rectForPart(std::int32_t part) const {
    const auto item = menuItemForPart(part);
    if (!item) return {};
    const std::int64_t index = std::int64_t(partBegin_) + std::int64_t(items_.size()) - part;
    const NSRect b = bounds();
    const NSRect r = itemRects()[size_t(index)];
    return {{b.origin.x + r.origin.x, b.origin.y + r.origin.y}, r.size};
}

void ComQuenlarFxOSCMenu::drawMenuOutline(const NSRect& r) const {
    NSColor::colorWithDeviceWhite(0.12, 0.92)->setFill();
    NSRectFill(r);
}

void ComQuenlarFxOSCMenu::drawItemBackground(const NSMenuItem&, const NSRect& r, bool highlight) const {
    if (!highlight) return;
    NSColor::colorWithDeviceRed(0.16, 0.42, 0.86, 1)->setFill();
    NSRectFill(r);
}

void ComQuenlarFxOSCMenu::drawMenuItem(const NSMenuItem& item, const NSRect& r) const {
    double x = r.origin.x + kPadding + indentationForLevel(item.indentationLevel());
    if (showStateMark_) {
        if (item.state() == NSControlStateValueOn)
            NSStringDrawAtPoint("\u2713", {x, r.origin.y + 2}, titleAttributes(item.isEnabled()));
        // The column is skipped even without a mark, so that titles line up.
        x += kStateMark;
    }
    const NSSize image = imageSizeForItem(item);
    if (image.width > 0) {
        item.image()->drawInRect({{x, r.origin.y + (r.size.height - image.height) / 2}, image}, NSRect{},
                                 NSCompositingOperationSourceOver, item.isEnabled() ? 1.0 : 0.5);
        x += image.width + kImageGap;
    }
    if (!item.title().empty()) {
        const NSStringAttributes a = titleAttributes(item.isEnabled());
        const NSSize text = NSStringSize(item.title(), a);
        NSStringDrawAtPoint(item.title(), {x, r.origin.y + (r.size.height - text.height) / 2}, a);
    }
}

void ComQuenlarFxOSCMenu::validate() {
    if (delegate_ == nullptr) return;
    for (const auto& item : items_) {
        const bool enabled = delegate_->validateMenuItem(item.get());
        // Only a real change discards the texture; this runs on every visible draw.
        if (enabled != item->isEnabled()) {
            item->setEnabled(enabled);
            invalidateTexture();
        }
    }
}

void ComQuenlarFxOSCMenu::rebuildTexture() {
    const NSRect b = bounds();
    textureSize_ = b.size;
    // Set before anything can fail, so an empty menu or a failed rendering is not tried again on
    // each draw, only after the next invalidation or size change.
    textureValid_ = true;
    if (b.size.width < 1 || b.size.height < 1) return;
    auto image = NSImage::imageWithSize(b.size);
    image->lockFocus();
    // Drawn from (0, 0) and not from the menu's position, so moving the menu needs no new texture.
    drawMenuOutline({{0, 0}, b.size});
    const auto rects = itemRects();
    const auto lit = highlightedItem();
    for (size_t i = 0; i < items_.size(); ++i) {
        drawItemBackground(*items_[i], rects[i], items_[i] == lit);
        drawMenuItem(*items_[i], rects[i]);
    }
    image->unlockFocus();
    auto rep = image->bitmapRepresentation();
    if (!rep || rep->bitmapData() == nullptr) {
        DXLOG("menu texture not drawn");
        return;
    }
    if (texture_ == 0) glGenTextures(1, &texture_);
    glBindTexture(GL_TEXTURE_2D, texture_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // The row length counts pixels of four bytes, since rows may be padded: 416 bytes per row
    // means 104 pixels, even if the image is 100 wide.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(rep->bytesPerRow() / 4));
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, GLsizei(rep->pixelsWide()), GLsizei(rep->pixelsHigh()), 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, rep->bitmapData());
    // Pixel store settings outlast this function, and a leftover row length would skew other
    // uploads.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
}

ComQuenlarFxOSCItem* ComQuenlarFxOSCMenu::itemForPart(std::int32_t part, std::uint32_t) {
    // A hidden menu claims no part, so the press goes on to what lies below.
    return isVisible() && menuItemForPart(part) ? this : nullptr;
}

void ComQuenlarFxOSCMenu::drawWithActivePart(std::int32_t, FxTime) {
    if (!isVisible()) return;
    const NSRect b = bounds();
    const auto rects = itemRects();
    // Picking needs only shapes and names, so validation and the texture are left out.
    if (ComQuenlarFxOSC::inSelectionPass()) {
        for (size_t i = 0; i < rects.size(); ++i) {
            glLoadName(GLuint(partForItemAtIndex(NSInteger(i))));
            const NSRect r{{b.origin.x + rects[i].origin.x, b.origin.y + rects[i].origin.y}, rects[i].size};
            glRectd(r.origin.x, r.origin.y, r.origin.x + r.size.width, r.origin.y + r.size.height);
        }
        glLoadName(osc_parts::kNone);
        return;
    }
    // Before the texture test, so that a changed enabled state shows in this very draw.
    validate();
    if (!textureValid_ || textureSize_.width != b.size.width || textureSize_.height != b.size.height) rebuildTexture();
    if (texture_ == 0) return;
    // Saves the enables, blend function, current colour and texture state changed below, so the
    // host and later items find them as before.
    glPushAttrib(GL_ENABLE_BIT | GL_COLOR_BUFFER_BIT | GL_CURRENT_BIT | GL_TEXTURE_BIT);
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, texture_);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    glEnable(GL_BLEND);
    // For colours already multiplied by their alpha; GL_REPLACE above keeps the current colour out
    // of the result.
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    // Bitmap rows run top first.
    const double x0 = b.origin.x, y0 = b.origin.y, x1 = x0 + b.size.width, y1 = y0 + b.size.height;
    glBegin(GL_QUADS);
    glTexCoord2d(0, 1), glVertex2d(x0, y0);
    glTexCoord2d(1, 1), glVertex2d(x1, y0);
    glTexCoord2d(1, 0), glVertex2d(x1, y1);
    glTexCoord2d(0, 0), glVertex2d(x0, y1);
    glEnd();
    glBindTexture(GL_TEXTURE_2D, 0);
    glPopAttrib();
}

// Takes the press if it hits an item, and records where pointer and menu were. A disabled item
// takes it too but is not highlighted.
bool ComQuenlarFxOSCMenu::mouseDown(NSPoint p, std::int32_t part, std::uint32_t, bool* force, FxTime) {
    didDrag = false;
    pressed_ = menuItemForPart(part);
    pressedOnMenu_ = pressed_ != nullptr;
    if (!pressedOnMenu_) return false;
    dragStart_ = p;
    positionAtPress_ = position_;
    setHighlightedMenuItem(pressed_->isEnabled() ? pressed_ : nullptr);
    if (force) *force = true;
    return true;
}

bool ComQuenlarFxOSCMenu::mouseDragged(NSPoint p, std::int32_t, std::uint32_t, bool* force, FxTime) {
    if (!pressedOnMenu_) return false;
    if (allowDragging) {
        // Stays set until the next press, even if the pointer comes back to where it started.
        if (p.x != dragStart_.x || p.y != dragStart_.y) didDrag = true;
        // Measured from the press, so steps do not add up errors. A menu at (100, 50), pressed at
        // (10, 10) and dragged to (13, 8), goes to (103, 48).
        position_ = {positionAtPress_.x + p.x - dragStart_.x, positionAtPress_.y + p.y - dragStart_.y};
    } else {
        // The host keeps the part of the press while dragging: follow the pointer ourselves.
        const NSRect b = bounds();
        const auto rects = itemRects();
        NSMenuItem::Ref under;
        for (size_t i = 0; i < rects.size(); ++i) {
            const NSRect r{{b.origin.x + rects[i].origin.x, b.origin.y + rects[i].origin.y}, rects[i].size};
            if (NSPointInRect(p, r)) under = items_[i];
        }
        // Outside the items or over a disabled one the highlight goes away, and with it the
        // choice.
        setHighlightedMenuItem(under && under->isEnabled() ? under : nullptr);
    }
    if (force) *force = true;
    return true;
}

bool ComQuenlarFxOSCMenu::mouseUp(NSPoint p, std::int32_t part, std::uint32_t modifiers, bool* force, FxTime time) {
    if (!pressedOnMenu_) return false;
    pressedOnMenu_ = false;
    if (!allowDragging) mouseDragged(p, part, modifiers, force, time);
    pressedOnMenu_ = false;
    // The item the press and release chose, not what a subclass shows as highlighted (a tool bar
    // shows its current tool).
    auto chosen = didDrag ? nullptr : highlighted_;
    pressed_.reset();
    // Comes after the choice has been copied, as it empties highlighted_. A menu that highlights
    // on hover keeps its highlight until the pointer moves on.
    if (!highlightWhenMouseOver) setHighlightedMenuItem(nullptr);
    if (force) *force = true;
    // The action comes last, when the press state is settled, because it may close this menu;
    // chosen keeps the item alive meanwhile.
    if (chosen && chosen->isEnabled() && chosen->target() && !chosen->action().empty())
        chosen->target()->tryToPerform(chosen->action(), chosen.get());
    return true;
}

bool ComQuenlarFxOSCMenu::mouseMoved(NSPoint, std::int32_t part, std::uint32_t, bool* force, FxTime) {
    if (!highlightWhenMouseOver || !isVisible()) return false;
    auto under = menuItemForPart(part);
    // A disabled item counts as none, so passing over it clears the highlight and returns false.
    if (under && !under->isEnabled()) under.reset();
    if (under != highlighted_) {
        setHighlightedMenuItem(under);
        if (force) *force = true;
    }
    return under != nullptr;
}

std::shared_ptr<ComQuenlarFxOSCUserMessage> ComQuenlarFxOSCUserMessage::messageWithString(const std::string& text) {
    return std::make_shared<ComQuenlarFxOSCUserMessage>(text);
}

// The base begins one below kUserMessage because a single item gets partBegin_ + 1, which is then
// kUserMessage itself.
ComQuenlarFxOSCUserMessage::ComQuenlarFxOSCUserMessage(const std::string& text)
    : ComQuenlarFxOSCMenu(osc_parts::kUserMessage - 1), text_(text) {
    highlightWhenMouseOver = false;
    setMenuItems({std::make_shared<NSMenuItem>(text)});
}

void ComQuenlarFxOSCUserMessage::setPart(std::int32_t part) {
    part_ = part;
    // One item: its part is the first part + 1.
    setPartBegin(part - 1);
}

bool ComQuenlarFxOSCUserMessage::mouseUp(NSPoint p, std::int32_t part, std::uint32_t modifiers, bool* force,
                                         FxTime time) {
    // Only a release whose press began on the message dismisses it; the base returns false for
    // others.
    if (!ComQuenlarFxOSCMenu::mouseUp(p, part, modifiers, force, time)) return false;
    dismissed_ = true;
    return true;
}
