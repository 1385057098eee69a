// The on-screen-control object: it bridges the host's canvas calls to the effect's control items.
// Items are drawn first to last (in the host's selection pass, where GL names are parts, and in its
// rendering pass) and asked last to first who owns a part; an open context menu answers first.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "appkit/NSGeometry.h"
#include "fxplug/FxPlugIn.h"

class ComQuenlarFxOSCMenu;

// Part numbers by kind of item; the ranges do not overlap, so the owner of a part is unambiguous.
namespace osc_parts {
constexpr std::int32_t kNone = 0;
constexpr std::int32_t kDocument = 1;      // the mask-editor document's canvas
constexpr std::int32_t kUserMessage = 11;  // the message over the viewer
constexpr std::int32_t kContextMenuBegin = 200;
constexpr std::int32_t kShapesBegin = 2000;  // the document's shapes and their handles
}  // namespace osc_parts

// One control item of an effect. Points are canvas points; `forceUpdate` asks for a redraw; the mouse
// and key operations answer whether the item took the event.
class ComQuenlarFxOSCItem {
public:
    virtual ~ComQuenlarFxOSCItem();
    // The item (or one of its sub-items) that owns the part, null when the part is not its own.
    virtual ComQuenlarFxOSCItem* itemForPart(std::int32_t part, std::uint32_t modifiers) = 0;
    virtual void drawWithActivePart(std::int32_t activePart, FxTime time) = 0;
    virtual bool mouseDown(NSPoint, std::int32_t, std::uint32_t, bool*, FxTime) { return false; }
    virtual bool mouseDragged(NSPoint, std::int32_t, std::uint32_t, bool*, FxTime) { return false; }
    virtual bool mouseUp(NSPoint, std::int32_t, std::uint32_t, bool*, FxTime) { return false; }
    virtual bool mouseMoved(NSPoint, std::int32_t, std::uint32_t, bool*, FxTime) { return false; }
    virtual bool mouseExited(NSPoint, std::int32_t, std::uint32_t, bool*, FxTime) { return false; }
    // The pointer came into the viewer (no part yet).
    virtual bool mouseEntered(NSPoint, std::uint32_t, bool*, FxTime) { return false; }
    virtual bool keyDown(NSPoint, std::uint16_t, std::uint32_t, bool*, FxTime) { return false; }
    virtual bool keyUp(NSPoint, std::uint16_t, std::uint32_t, bool*, FxTime) { return false; }
};
using OSCItemPtr = std::shared_ptr<ComQuenlarFxOSCItem>;

class ComQuenlarFxOSC : public FxOnScreenControl {
public:
    // The effect's items in drawing order, asked anew at every call.
    using ItemSource = std::function<std::vector<OSCItemPtr>()>;
    ComQuenlarFxOSC(PROAPIAccessing* apiManager, ItemSource items);
    ~ComQuenlarFxOSC() override;

    void drawOSC(std::int32_t width, std::int32_t height, std::int32_t activePart, FxTime time) override;
    void mouseDown(double x, double y, std::int32_t part, std::uint32_t modifiers, bool* force, FxTime time) override;
    void mouseDragged(double x, double y, std::int32_t part, std::uint32_t modifiers, bool* force,
                      FxTime time) override;
    void mouseUp(double x, double y, std::int32_t part, std::uint32_t modifiers, bool* force, FxTime time) override;
    void mouseMoved(double x, double y, std::int32_t part, std::uint32_t modifiers, bool* force, FxTime time) override;
    void mouseEntered(double x, double y, std::uint32_t modifiers, bool* force, FxTime time) override;
    void mouseExited(double x, double y, std::uint32_t modifiers, bool* force, FxTime time) override;
    bool keyDown(double x, double y, std::uint16_t key, std::uint32_t modifiers, bool* force, FxTime time) override;
    bool keyUp(double x, double y, std::uint16_t key, std::uint32_t modifiers, bool* force, FxTime time) override;

    // The item that owns a part: the open context menu first, then the items last to first.
    ComQuenlarFxOSCItem* itemForPart(std::int32_t part, std::uint32_t modifiers);
    ComQuenlarFxOSCMenu* contextMenu() const { return contextMenu_.get(); }
    // Closes the context menu; its end is announced as NSMenuDidEndTrackingNotification with the
    // on-screen menu as object, as a menu's end of tracking is.
    void closeContextMenu();
    PROAPIAccessing* apiManager() const { return api_; }
    // The timeline frame of a host time: frame numbers in older hosts, rational times in newer ones.
    double frameForTime(FxTime time) const;

    // True while the host's selection pass draws (GL names are parts).
    static bool inSelectionPass();
    // The viewer's backing scale factor (1 when unknown); tolerances and handle sizes scale with it.
    static double backScalingFactor();
    // The last mouse position in the viewer, in canvas points.
    static NSPoint currentMouse();
    // The host's player view bounds, refreshed at every draw; empty while the view cannot be found.
    static NSRect playerModuleViewFrame();
    // Opens the menu as the current object's context menu at a canvas point and answers it; without a
    // current object it logs "no current osc in place" and answers none.
    static std::shared_ptr<ComQuenlarFxOSCMenu> runContextMenu(std::shared_ptr<ComQuenlarFxOSCMenu> menu,
                                                               NSPoint position);
    // The object whose call is running (or ran last), none once it is gone.
    static ComQuenlarFxOSC* current();

private:
    void enter();
    void refreshViewFrame();

    PROAPIAccessing* api_;
    ItemSource items_;
    std::shared_ptr<ComQuenlarFxOSCMenu> contextMenu_;
    ComQuenlarFxOSCItem* tracking_ = nullptr;  // the item that took the mouse-down, until mouse-up
    std::vector<OSCItemPtr> trackingKeep_;     // keeps it alive through the drag
    bool menuPressed_ = false;                 // the click began on the open context menu
};
