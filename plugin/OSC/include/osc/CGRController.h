// The grading parameter's control item in the canvas: it turns the host's canvas calls into event
// records for the grading adjustments and is their drawing object.
#pragma once

#include "appkit/NSGeometry.h"
#include "foundation/value.h"
#include "gl/CGL.h"
#include "osc/OSC.h"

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

struct ComQuenlarFxOSCEvent {
    long eventType = 0;
    std::uint16_t keyCode = 0;
    std::uint64_t modifierFlags = 0;  // the platform's event modifier flags
    NSPoint locationInView{};         // the canvas point as the host passed it
    NSPoint locationInInputImage{};   // input-image pixels, origin bottom left
    FxTime time{};
    NSWindow* window = nullptr;
    ComQuenlarFxCGROSCDrawing* drawing = nullptr;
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
