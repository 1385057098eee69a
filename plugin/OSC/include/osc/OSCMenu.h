// An on-screen menu: menu items drawn into one GL texture over the canvas, each item its own part.
#pragma once

#include <GL/gl.h>

#include <memory>
#include <vector>

#include "appkit/NSImage.h"
#include "appkit/NSMenu.h"
#include "osc/OSC.h"

class ComQuenlarFxOSCMenu : public ComQuenlarFxOSCItem {
public:
    // Items take parts counted from the first part: the first item first part + count, the last first part + 1.
    explicit ComQuenlarFxOSCMenu(std::int32_t partBegin);
    ~ComQuenlarFxOSCMenu() override;
    ComQuenlarFxOSCMenu(const ComQuenlarFxOSCMenu&) = delete;
    ComQuenlarFxOSCMenu& operator=(const ComQuenlarFxOSCMenu&) = delete;

    void setMenuItems(std::vector<NSMenuItem::Ref> items);  // invalidates the texture
    const std::vector<NSMenuItem::Ref>& menuItems() const { return items_; }
    NSMenuItem::Ref itemWithTag(NSInteger tag) const;
    // The item at an on-screen part; none outside the menu's parts.
    NSMenuItem::Ref menuItemForPart(std::int32_t part) const;
    std::int32_t partForItemAtIndex(NSInteger index) const;
    NSInteger indexOfItemWithRepresentedObject(const fnd::Value& object) const;  // −1 when none
    NSMenuItem::Ref itemAtIndex(NSInteger index) const;
    void invalidateTexture() { textureValid_ = false; }

    // A coordinate of −1 means that a subclass places the menu.
    void setPosition(NSPoint p) { position_ = p; }
    virtual NSPoint position() const { return position_; }
    void setHorizontal(bool h) {
        horizontal_ = h;
        invalidateTexture();
    }
    void setShowStateMark(bool s) {
        showStateMark_ = s;
        invalidateTexture();
    }
    // Asked `validateMenuItem` before each draw; the answer sets the item's enabled flag.
    void setDelegate(NSMenuItemValidation* d) { delegate_ = d; }
    void setHighlightedMenuItem(const NSMenuItem::Ref& item);
    virtual NSMenuItem::Ref highlightedItem() const { return highlighted_; }
    virtual bool isVisible() const { return !items_.empty(); }
    // The menu's rectangle at its position (its lower-left corner), in canvas points.
    NSRect bounds() const;
    // The rectangle of the item at a part, in canvas points; empty for none.
    NSRect rectForPart(std::int32_t part) const;

    ComQuenlarFxOSCItem* itemForPart(std::int32_t part, std::uint32_t modifiers) override;
    void drawWithActivePart(std::int32_t activePart, FxTime time) override;
    bool mouseDown(NSPoint p, std::int32_t part, std::uint32_t modifiers, bool* force, FxTime time) override;
    bool mouseDragged(NSPoint p, std::int32_t part, std::uint32_t modifiers, bool* force, FxTime time) override;
    bool mouseUp(NSPoint p, std::int32_t part, std::uint32_t modifiers, bool* force, FxTime time) override;
    bool mouseMoved(NSPoint p, std::int32_t part, std::uint32_t modifiers, bool* force, FxTime time) override;

    // Hooks of subclasses.
    virtual double indentationForLevel(NSInteger level) const { return 10.0 * double(level); }
    virtual NSSize imageSizeForItem(const NSMenuItem& item) const;
    virtual void drawMenuOutline(const NSRect& r) const;
    virtual void drawItemBackground(const NSMenuItem& item, const NSRect& r, bool highlight) const;
    // Image and title of one item, into the texture's bitmap.
    virtual void drawMenuItem(const NSMenuItem& item, const NSRect& r) const;

    bool highlightWhenMouseOver = true;
    bool allowDragging = false;
    bool didDrag = false;

protected:
    void setPartBegin(std::int32_t partBegin) { partBegin_ = partBegin; }
    // Item rectangles inside the menu (origin at the menu's lower left), in item order.
    std::vector<NSRect> itemRects() const;
    NSSize itemSize(const NSMenuItem& item) const;

private:
    void validate();
    void rebuildTexture();

    std::int32_t partBegin_;
    std::vector<NSMenuItem::Ref> items_;
    NSMenuItem::Ref highlighted_;
    NSMenuItemValidation* delegate_ = nullptr;
    NSPoint position_{0, 0};
    bool horizontal_ = false, showStateMark_ = false;
    bool textureValid_ = false;
    GLuint texture_ = 0;
    NSSize textureSize_{};
    NSMenuItem::Ref pressed_;
    NSPoint dragStart_{}, positionAtPress_{};
    bool pressedOnMenu_ = false;
};

// The message over the viewer: one line of text in a box, its own part; a click dismisses it.
class ComQuenlarFxOSCUserMessage : public ComQuenlarFxOSCMenu {
public:
    static std::shared_ptr<ComQuenlarFxOSCUserMessage> messageWithString(const std::string& text);
    explicit ComQuenlarFxOSCUserMessage(const std::string& text);
    void setPart(std::int32_t part);
    std::int32_t part() const { return part_; }
    const std::string& text() const { return text_; }
    bool isDismissed() const { return dismissed_; }
    bool isVisible() const override { return !dismissed_; }
    bool mouseUp(NSPoint p, std::int32_t part, std::uint32_t modifiers, bool* force, FxTime time) override;

private:
    std::string text_;
    std::int32_t part_ = osc_parts::kUserMessage;
    bool dismissed_ = false;
};
