// The grading interface at work: the curve editor of an RGB Curves adjustment is edited with scripted
// clicks and drags, and the graded colour ramp it gives is rendered beside it, written out as PNG files.
#include <cstdio>
#include <filesystem>

#include "appkit/AppKit.h"
#include "foundation/run_loop.h"
#include "grading/CGRCurveView.h"
#include "grading/CGRCurvesEffect.h"
#include "grading/CGRObject.h"

namespace {

// Plays scripted mouse input into a curve view and renders its window before and after. Delegate
// joins the parts: the view reads curves from it and hands edited ones back through setCurve,
// which stores them in the effect, and RampView grades its columns with that same effect. An edit
// therefore reaches the ramp through the shared effect, with no direct link between the two views.
// The view pointer is borrowed and setActiveChannelKey dereferences it, so main fills it in before
// giving the delegate to the view.
struct Delegate : ComQuenlarFxCGRCurveViewDelegate, ComQuenlarFxCGREffectOwner {
    std::shared_ptr<ComQuenlarFxCGRRGBCurvesEffect> effect = ComQuenlarFxCGRRGBCurvesEffect::init();
    ComQuenlarFxCGRCurveView* view = nullptr;
    fnd::UndoManager undo;
    std::vector<std::string> channelKeys() const override { return effect->channelKeys(); }
    std::vector<CGRCurvePtr> curvesArray() const override { return effect->curvesArray(); }
    CGRCurvePtr curveForChannelKey(const std::string& k) const override { return effect->curveForChannelKey(k); }
    void setActiveChannelKey(const std::string& k) override { view->setActiveCurveChannelKey(k); }
    fnd::UndoManager* undoManager() override { return &undo; }
    fnd::UndoManager* undoManagerForEffect(ComQuenlarFxCGREffect&) override { return &undo; }
    void setCurve(const CGRCurvePtr& c) override { effect->setCurve(c); }
};

// A horizontal grey ramp graded by the adjustment, as a view.
class RampView : public NSView {
public:
    explicit RampView(Delegate* d) : d_(d) {}
    void drawRect(const NSRect&) override {
        const NSRect b = bounds();
        for (int x = 0; x < int(b.size.width); ++x) {
            // Dividing by width - 1 lets the last column reach full white: at a width of 260, x =
            // 0 gives 0 and x = 259 gives 1.
            const float v = float(x) / float(b.size.width - 1);
            CGRColor c = CGRColorMake(v, v, v, 1);
            d_->effect->transformCGRColor(&c, CGRColorRange{0, 1});
            NSColor::colorWithSRGBRed(std::clamp(c.red, 0.f, 1.f), std::clamp(c.green, 0.f, 1.f),
                                      std::clamp(c.blue, 0.f, 1.f), 1)->setFill();
            NSBezierPath::fillRect(NSMakeRect(x, 0, 1, b.size.height));
        }
    }

private:
    // Borrowed, so the delegate has to outlive the drawing of this view; main declares it ahead of
    // the window and views.
    Delegate* d_;
};

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path out = argc > 1 ? argv[1] : "out";
    std::filesystem::create_directories(out);
    cgr::ensureGradingClassesRegistered();
    fnd::RunLoop::main().useManualClock(1);
    Delegate d;
    d.effect->setOwner(&d);
    auto window = std::make_shared<NSWindow>(NSMakeRect(100, 100, 300, 360), NSWindowStyleMaskTitled);
    window->setTitle("RGB Curves");
    auto view = std::make_shared<ComQuenlarFxCGRCurveView>();
    view->setFrame(NSMakeRect(20, 70, 260, 260));
    auto ramp = std::make_shared<RampView>(&d);
    ramp->setFrame(NSMakeRect(20, 20, 260, 36));
    window->contentView()->addSubview(view);
    window->contentView()->addSubview(ramp);
    d.view = view.get();
    view->setDelegate(&d);
    view->setActiveCurveChannelKey("masterChannel");
    window->makeKeyAndOrderFront();
    // Turns curve coordinates into view points with the view's current bounds, so the script keeps
    // hitting the same curve values if the frame is resized.
    auto at = [&](double x, double y) {
        return ComQuenlarFxCGRCurve::valueToDisplayPoint({x, y}, view->valueClipBounds(), view->profileBounds());
    };
    if (!appkit::script::writeWindowPNG(window.get(), out / "curve-editor-before.png")) return 1;
    // An S-curve on the master channel, then a lift of blue's shadows.
    appkit::script::click(view.get(), at(0.25, 0.25));
    appkit::script::drag(view.get(), at(0.25, 0.25), at(0.25, 0.15), 6);
    appkit::script::run();
    // The second point goes on the line where it now runs.
    const double y = d.effect->curveForChannelKey("masterChannel")->valueAtX(0.75);
    appkit::script::click(view.get(), at(0.75, y));
    appkit::script::drag(view.get(), at(0.75, y), at(0.75, 0.86), 6);
    appkit::script::run();
    // Switched before the click, because mouse edits go to the active channel. Blue is still
    // unedited here, so (0.3, 0.3) lies on its line.
    view->setActiveCurveChannelKey("blueChannel");
    appkit::script::click(view.get(), at(0.3, 0.3));
    appkit::script::drag(view.get(), at(0.3, 0.3), at(0.3, 0.4), 6);
    appkit::script::run();
    view->setActiveCurveChannelKey("masterChannel");
    // Storing a curve through the delegate does not mark the ramp for redrawing, so that is asked
    // for here, before the second picture.
    ramp->setNeedsDisplay(true);
    if (!appkit::script::writeWindowPNG(window.get(), out / "curve-editor-after.png")) return 1;
    std::printf("master curve: %zu points, value at 0.25 = %.3f; wrote %s and %s\n", d.effect->curveForChannelKey("masterChannel")->points().size(),
                d.effect->curveForChannelKey("masterChannel")->valueAtX(0.25), (out / "curve-editor-before.png").c_str(),
                (out / "curve-editor-after.png").c_str());
    return 0;
}
