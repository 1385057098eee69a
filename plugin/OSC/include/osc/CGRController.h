// The grading parameter's control item in the canvas: it turns the host's canvas calls into event
// records for the grading adjustments and is their drawing object.
#pragma once

#include "appkit/NSGeometry.h"
#include "foundation/value.h"
#include "gl/CGL.h"
#include "osc/OSC.h"

#include <mutex>
#include <optional>
#include <string>

class ComQuenlarFxBaseEffect;
class NSWindow;

// What the grading controls draw with.
class ComQuenlarFxCGROSCDrawing {
public:
    virtual ~ComQuenlarFxCGROSCDrawing();
    virtual NSRect imageBounds() const = 0;  // input-image pixels, origin bottom left
    virtual NSRect viewBounds() const = 0;   // canvas points
    virtual NSPoint imageToViewPt(NSPoint p) const = 0;
    virtual NSPoint viewToImagePt(NSPoint p) const = 0;
    virtual NSAffineTransformStruct imageToViewTransform() const = 0;
    virtual NSAffineTransformStruct viewToImageTransform() const = 0;
    virtual CGLContextObj cglContext() const = 0;
};

// Event types as the platform numbers them.
enum : long {
    kOSCEventLeftMouseDown = 1,
    kOSCEventLeftMouseUp = 2,
    kOSCEventMouseMoved = 5,
    kOSCEventLeftMouseDragged = 6,
    kOSCEventMouseEntered = 8,
    kOSCEventMouseExited = 9,
    kOSCEventKeyDown = 10,
    kOSCEventKeyUp = 11,
};

class NSEvent;

// The record in which a canvas event travels to the grading window and the adjustments. The two
// points and the time are read and written whole under a lock; the rest are plain fields, and the
// window and drawing object are not owned.
class ComQuenlarFxOSCEvent {
public:
    ComQuenlarFxOSCEvent() = default;  // all zero or none
    ComQuenlarFxOSCEvent(const ComQuenlarFxOSCEvent& other);
    ComQuenlarFxOSCEvent& operator=(const ComQuenlarFxOSCEvent& other);
    // Type, modifier flags and window of a window-system event; the key code only for key events.
    // None for no event ("event = nil").
    static std::optional<ComQuenlarFxOSCEvent> eventWithNSEvent(const NSEvent* event);

    std::uint16_t keyCode = 0;
    long eventType = 0;
    std::uint64_t modifierFlags = 0;  // the platform's event modifier flags
    NSWindow* window = nullptr;
    ComQuenlarFxCGROSCDrawing* drawing = nullptr;

    NSPoint locationInCanvas() const;  // the canvas point as the host passed it
    void setLocationInCanvas(NSPoint p);
    NSPoint locationInInputImage() const;  // input-image pixels, origin bottom left
    void setLocationInInputImage(NSPoint p);
    FxTime time() const;
    void setTime(FxTime t);

    // "type: %ld, %ld, (%f/%f)": type, modifier flags and the input-image location.
    std::string description() const;

private:
    mutable std::mutex lock_;
    NSPoint locationInCanvas_{}, locationInInputImage_{};
    FxTime time_{};
};

// The grading parameter's side of the item.
class ComQuenlarFxCGROSCTarget {
public:
    virtual ~ComQuenlarFxCGROSCTarget();
    virtual void handleOSCEvent(const ComQuenlarFxOSCEvent& event, ComQuenlarFxBaseEffect* effect) = 0;
    // options: "activePart" (integer) and "selectionPass" (boolean).
    virtual void drawOSCwithEffect(ComQuenlarFxBaseEffect* effect, ComQuenlarFxCGROSCDrawing* drawing,
                                   const fnd::Dictionary& options) = 0;
    virtual bool containsOSCPart(std::int32_t part, std::uint32_t modifiers, ComQuenlarFxBaseEffect* effect) = 0;
};

class ComQuenlarFxOSCCGRController : public ComQuenlarFxOSCItem, public ComQuenlarFxCGROSCDrawing {
public:
    ComQuenlarFxOSCCGRController(PROAPIAccessing* apiManager, ComQuenlarFxCGROSCTarget* target);

    // Host modifier bits to the platform's event modifier flags.
    static std::uint64_t convertModifiers(std::uint32_t hostModifiers);

    ComQuenlarFxOSCItem* itemForPart(std::int32_t part, std::uint32_t modifiers) override;
    void drawWithActivePart(std::int32_t activePart, FxTime time) override;
    bool mouseDown(NSPoint p, std::int32_t part, std::uint32_t modifiers, bool* force, FxTime time) override;
    bool mouseDragged(NSPoint p, std::int32_t part, std::uint32_t modifiers, bool* force, FxTime time) override;
    bool mouseUp(NSPoint p, std::int32_t part, std::uint32_t modifiers, bool* force, FxTime time) override;
    bool mouseMoved(NSPoint p, std::int32_t part, std::uint32_t modifiers, bool* force, FxTime time) override;
    bool mouseEntered(NSPoint p, std::uint32_t modifiers, bool* force, FxTime time) override;
    bool mouseExited(NSPoint p, std::int32_t part, std::uint32_t modifiers, bool* force, FxTime time) override;
    bool keyDown(NSPoint p, std::uint16_t key, std::uint32_t modifiers, bool* force, FxTime time) override;
    bool keyUp(NSPoint p, std::uint16_t key, std::uint32_t modifiers, bool* force, FxTime time) override;

    NSRect imageBounds() const override;
    NSRect viewBounds() const override;
    NSPoint imageToViewPt(NSPoint p) const override;
    NSPoint viewToImagePt(NSPoint p) const override;
    NSAffineTransformStruct imageToViewTransform() const override;
    NSAffineTransformStruct viewToImageTransform() const override;
    CGLContextObj cglContext() const override { return CGLGetCurrentContext(); }

private:
    bool send(long type, NSPoint p, std::uint16_t key, std::uint32_t modifiers, FxTime time);
    ComQuenlarFxBaseEffect* effect() const;

    PROAPIAccessing* api_;
    ComQuenlarFxCGROSCTarget* target_;
};
