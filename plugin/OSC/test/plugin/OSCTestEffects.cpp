// A plug-in bundle built only for the on-screen-control tests: a filter whose canvas shows a launcher
// square that opens an on-screen context menu, and the message item.
#include <GL/gl.h>

#include <atomic>
#include <memory>

#include "appkit/NSObject.h"
#include "misc/Log.h"
#include "fxplug/FxHostAPI.h"
#include "fxplug/FxPlugIn.h"
#include "osc/OSC.h"
#include "osc/OSCMenu.h"
#include "osc/Shape.h"

namespace {

// Holds the tag of the menu item chosen last, and 0 until one is chosen.
std::atomic<long> gLastAction{0};
// Stays -1 until FxPlugPrincipalMain has run, then becomes 1 or 0 by the result of the menu call
// made there.
std::atomic<int> gMenuWithoutOSC{-1};
std::atomic<double> gBackScale{0};
NSRect gViewFrame{};

// The same number is loaded as the GL name while drawing and compared in itemForPart, so a hit on
// the square leads back to this item.
constexpr std::int32_t kLauncherPart = 5;

// A 20 x 20 square at (40, 40) of the canvas; a click opens the menu at the pointer.
class Launcher : public ComQuenlarFxOSCItem, public NSObject, public NSMenuItemValidation {
public:
    Launcher() {
        // The three menu items share this one handler, and the sender's tag tells them apart. A
        // sender that isn't a menu item leaves gLastAction as it was.
        setActionHandler("choose:", [](NSObject* sender) {
            if (auto* item = dynamic_cast<NSMenuItem*>(sender)) gLastAction = item->tag();
        });
    }
    ComQuenlarFxOSCItem* itemForPart(std::int32_t part, std::uint32_t) override {
        return part == kLauncherPart ? this : nullptr;
    }
    void drawWithActivePart(std::int32_t activePart, FxTime) override {
        // Both values are sampled during a draw, when a current on-screen control exists, and kept
        // for the exported getters to report later.
        gBackScale = ComQuenlarFxOSC::backScalingFactor();
        gViewFrame = ComQuenlarFxOSC::playerModuleViewFrame();
        glLoadName(kLauncherPart);
        if (activePart == kLauncherPart) glColor4f(1, 0.5f, 0, 1);
        else glColor4f(0, 0.8f, 0, 1);
        glRectd(40, 40, 60, 60);
        // The name and colour are reset so that whatever is drawn after the launcher doesn't
        // inherit its part number or its tint.
        glLoadName(0);
        glColor4f(1, 1, 1, 1);
    }
    bool mouseDown(NSPoint p, std::int32_t, std::uint32_t, bool* force, FxTime) override {
        // A new menu is built on each click, with tags 1 to 3 in display order.
        auto menu = std::make_shared<ComQuenlarFxOSCMenu>(osc_parts::kContextMenuBegin);
        std::vector<NSMenuItem::Ref> items;
        for (int tag = 1; tag <= 3; ++tag) {
            auto item = std::make_shared<NSMenuItem>(tag == 1   ? "Reset"
                                                     : tag == 2 ? "Disabled"
                                                                : "Delete Shape",
                                                     "choose:");
            item->setTag(tag);
            item->setTarget(this);
            items.push_back(item);
        }
        menu->setMenuItems(items);
        menu->setDelegate(this);
        ComQuenlarFxOSC::runContextMenu(menu, p);
        *force = true;
        // True reports the click as handled, whatever the result of runContextMenu was.
        return true;
    }
    // Refuses the item with tag 2, which leaves 1 and 3 as the tags a user can choose.
    bool validateMenuItem(NSMenuItem* item) override { return item->tag() != 2; }
};

// The shape of the filter built last, through which the exported functions reach it. It is null
// before the first filter is built.
std::shared_ptr<ComQuenlarFxBezierShape> gShape;

// A square Bézier shape, selected, measured against the effect object's bounds; then the launcher.
class CanvasFilter : public FxFilter, public ComQuenlarFxOSC {
public:
    // The callback reads shape_ and launcher_ through this, and both are initialised after the
    // ComQuenlarFxOSC base. The base constructor may store the callback but must not call it.
    explicit CanvasFilter(PROAPIAccessing* api)
        : ComQuenlarFxOSC(api, [this] {
              // The bounds are fetched again each time the items are asked for, so the shape
              // follows the host's object. Without the API the shape keeps the bounds it had.
              if (auto* osc = apiManager()->apiFor<FxOnScreenControlAPI_v2>()) {
                  NSRect b;
                  osc->objectBounds(&b.origin.x, &b.origin.y, &b.size.width, &b.size.height);
                  shape_->setCanvasBounds(b);
              }
              return std::vector<OSCItemPtr>{shape_, launcher_};
          }) {
        const int linear[3] = {1, 1, 1};
        shape_ = ComQuenlarFxBezierShape::initWithPoints({{{0.3, 0.3}, {0, 0}, {0, 0}},
                                                          {{0.6, 0.3}, {0, 0}, {0, 0}},
                                                          {{0.6, 0.6}, {0, 0}, {0, 0}},
                                                          {{0.3, 0.6}, {0, 0}, {0, 0}}},
                                                         linear, 0);
        shape_->setSelected(true);
        gShape = shape_;
    }
    ~CanvasFilter() override {
        // A newer filter may have put its own shape in gShape, so only a matching one is released.
        // Without the reset, the global reference would keep the shape alive after its filter.
        if (gShape == shape_) gShape.reset();
    }
    bool addParameters() override {
        auto* c = apiManager()->apiFor<FxParameterCreationAPI>();
        return c && c->addFloatSliderWithName("Amount", 1, 1.0, 0.0, 1.0, 0.0, 1.0, 0.01, 0);
    }
    // Reports success without touching either image, since the tests look at the canvas and not at
    // the rendered output.
    bool renderOutput(FxImage*, FxImage*, const FxRenderInfo&) override { return true; }

private:
    std::shared_ptr<Launcher> launcher_ = std::make_shared<Launcher>();
    std::shared_ptr<ComQuenlarFxBezierShape> shape_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) bool FxPlugPrincipalMain(FxPlugRegistrar* registrar) {
    // Outside any on-screen-control call there is no current object to open a menu in.
    gMenuWithoutOSC = ComQuenlarFxOSC::runContextMenu(std::make_shared<ComQuenlarFxOSCMenu>(200), {0, 0}) ? 1 : 0;
    return registrar->registerEffect(
        {"7D2A0001-0000-4000-8000-0000000000C1", "Canvas", "Dorvix Tests", FxEffectKind::Filter, {}},
        [](PROAPIAccessing* api) { return std::make_unique<CanvasFilter>(api); });
}

extern "C" __attribute__((visibility("default"))) long OSCTestLastAction() { return gLastAction.load(); }
extern "C" __attribute__((visibility("default"))) int OSCTestMenuWithoutOSC() { return gMenuWithoutOSC.load(); }
extern "C" __attribute__((visibility("default"))) double OSCTestBackScale() { return gBackScale.load(); }
extern "C" __attribute__((visibility("default"))) double OSCTestViewWidth() { return gViewFrame.size.width; }
extern "C" __attribute__((visibility("default"))) int OSCTestLogged(const char* text) {
    return dorvix::recentLogContains(text) ? 1 : 0;
}
extern "C" __attribute__((visibility("default"))) void OSCTestSetKeyFraming(int on) {
    if (gShape) gShape->setKeyFraming(on != 0);
}
// Steps from key to key, starting just before frame 0. Each answer is strictly later than the time
// asked about, so the loop ends: keys at 0 and 10 give -1, 0, 10, then nothing, and a count of 2.
// Keys at -1 or earlier aren't counted.
extern "C" __attribute__((visibility("default"))) int OSCTestKeyframeCount() {
    int n = 0;
    for (double t = -1; gShape;) {
        auto next = gShape->nextKeyFrameTime(t);
        if (!next) break;
        t = *next;
        ++n;
    }
    return n;
}
// The shape's mask over its canvas bounds, 100 x 100 pixels, at a pixel and frame.
extern "C" __attribute__((visibility("default"))) int OSCTestMaskAt(int x, int y, double frame) {
    // Mask values run from 0 to 255, so -1 can only mean that there is no shape.
    if (!gShape) return -1;
    // The input mask is all zero, so any coverage in the answer comes from the shape alone.
    ShapeMask empty{100, 100, std::vector<std::uint8_t>(100 * 100, 0)};
    return gShape->getMaskWithInputMask(empty, gShape->canvasBounds(), frame).at(x, y);
}
extern "C" __attribute__((visibility("default"))) double OSCTestNodeX(int i) {
    // A negative index becomes a huge value in the cast to size_t and fails the range check, so it
    // gives -1 like an index past the end.
    return gShape && size_t(i) < gShape->nodes().size() ? gShape->nodes()[size_t(i)].point.x : -1;
}
