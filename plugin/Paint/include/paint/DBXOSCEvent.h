// The canvas event record, the hit-part record and what a node may ask of the canvas. The viewer
// makes one event record per mouse or key event on its canvas; a hit-part record lives from a press
// to its release and carries the pressed node's private drag state.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "appkit/NSColor.h"
#include "appkit/NSEvent.h"
#include "appkit/NSGeometry.h"
#include "coreimage/CoreImage.h"
#include "coremedia/CMTime.h"
#include "foundation/value.h"

class ComQuenlarFxDBXNode;
class NSWindow;

// AppKit event types the canvas passes on.
enum : std::uint64_t {
    kDBXOSCLeftMouseDown = 1,
    kDBXOSCLeftMouseUp = 2,
    kDBXOSCRightMouseDown = 3,
    kDBXOSCRightMouseUp = 4,
    kDBXOSCMouseMoved = 5,
    kDBXOSCLeftMouseDragged = 6,
    kDBXOSCMouseEntered = 8,
    kDBXOSCMouseExited = 9,
    kDBXOSCKeyDown = 10,
    kDBXOSCKeyUp = 11,
};
// Modifier bits the editor tests.
inline constexpr std::uint64_t kDBXOSCShiftKeyMask = 0x20000;
inline constexpr std::uint64_t kDBXOSCControlKeyMask = 0x40000;
inline constexpr std::uint64_t kDBXOSCAlternateKeyMask = 0x80000;
inline constexpr std::uint64_t kDBXOSCCommandKeyMask = 0x100000;

// What the canvas offers the nodes that draw on it or handle its events.
class ComQuenlarFxDBXOSCDrawingApi {
public:
    virtual ~ComQuenlarFxDBXOSCDrawingApi() = default;
    // The input image in image coordinates; presses outside it start no stroke.
    virtual NSRect imageBounds() = 0;
    virtual NSRect viewBounds() = 0;
    virtual NSPoint imageToViewPt(NSPoint p) = 0;
    virtual NSPoint viewToImagePt(NSPoint p) = 0;
    virtual NSAffineTransform imageToViewTransform() = 0;
    virtual NSAffineTransform viewToImageTransform() = 0;
    virtual CIImageRef getOutputImageFromRect(const NSRect& imageRect) = 0;
    virtual NSColor::Ref getOutputColorAtImageLocation(NSPoint p) = 0;
};

// Main thread only (made and read there), so plain copyable fields.
class ComQuenlarFxDBXOSCEvent : public fnd::Object {
public:
    using Ref = std::shared_ptr<ComQuenlarFxDBXOSCEvent>;
    ComQuenlarFxDBXOSCEvent() = default;
    // Type, modifiers and window from the event; key code and characters for key events; the next
    // press number for left and right presses. None (logged "event = nil") without an event.
    static Ref eventWithNSEvent(const NSEvent* event);
    // The number of the latest press of the process (0 before the first).
    static std::int64_t latestMouseDownCount();

    std::string className() const override { return "ComQuenlarFxDBXOSCEvent"; }
    std::string description() const override;

    std::uint16_t keyCode() const { return keyCode_; }
    void setKeyCode(std::uint16_t c) { keyCode_ = c; }
    std::uint64_t eventType() const { return eventType_; }
    void setEventType(std::uint64_t t) { eventType_ = t; }
    std::uint64_t modifierFlags() const { return modifierFlags_; }
    void setModifierFlags(std::uint64_t f) { modifierFlags_ = f; }
    const std::optional<std::string>& characters() const { return characters_; }
    void setCharacters(std::optional<std::string> s) { characters_ = std::move(s); }
    NSWindow* window() const { return window_; }
    void setWindow(NSWindow* w) { window_ = w; }
    ComQuenlarFxDBXOSCDrawingApi* drawing() const { return drawing_; }
    void setDrawing(ComQuenlarFxDBXOSCDrawingApi* d) { drawing_ = d; }
    std::int64_t mouseDownCount() const { return mouseDownCount_; }
    void setMouseDownCount(std::int64_t n) { mouseDownCount_ = n; }
    NSPoint locationInCanvas() const { return locationInCanvas_; }
    void setLocationInCanvas(NSPoint p) { locationInCanvas_ = p; }
    NSPoint locationInInputImage() const { return locationInInputImage_; }
    void setLocationInInputImage(NSPoint p) { locationInInputImage_ = p; }
    CMTime time() const { return time_; }
    void setTime(CMTime t) { time_ = t; }

    bool isMouseDown() const { return eventType_ == kDBXOSCLeftMouseDown || eventType_ == kDBXOSCRightMouseDown; }

private:
    std::uint16_t keyCode_ = 0;
    std::uint64_t eventType_ = 0;
    std::uint64_t modifierFlags_ = 0;
    std::optional<std::string> characters_;
    NSWindow* window_ = nullptr;
    ComQuenlarFxDBXOSCDrawingApi* drawing_ = nullptr;
    std::int64_t mouseDownCount_ = 0;
    NSPoint locationInCanvas_{};
    NSPoint locationInInputImage_{};
    CMTime time_{};
};
using DBXOSCEventPtr = ComQuenlarFxDBXOSCEvent::Ref;

// The node and the part of it a press landed on (1 the body, else a handle key), and values the node
// keeps for the length of the drag.
class ComQuenlarFxDBXHitPartInfo : public fnd::Object {
public:
    using Ref = std::shared_ptr<ComQuenlarFxDBXHitPartInfo>;
    static Ref infoWithNode(const std::shared_ptr<ComQuenlarFxDBXNode>& node);
    std::string className() const override { return "ComQuenlarFxDBXHitPartInfo"; }
    std::string description() const override;

    std::shared_ptr<ComQuenlarFxDBXNode> node() const;
    void setNode(const std::shared_ptr<ComQuenlarFxDBXNode>& node);
    std::uint64_t partID() const { return partID_; }
    void setPartID(std::uint64_t p) { partID_ = p; }
    bool underConstruction() const { return underConstruction_; }
    void setUnderConstruction(bool on) { underConstruction_ = on; }
    // A null value removes the key; an empty key does nothing.
    void setDragInfo(const fnd::Value& value, const std::string& key);
    fnd::Value dragInfoForKey(const std::string& key) const;

private:
    mutable std::mutex lock_;  // node
    fnd::Dictionary dragInfo_;
    bool underConstruction_ = false;
    std::shared_ptr<ComQuenlarFxDBXNode> node_;
    std::uint64_t partID_ = 0;
};
using DBXHitPartInfoPtr = ComQuenlarFxDBXHitPartInfo::Ref;
