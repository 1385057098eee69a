// The plug-in with the few handles the paint host demo needs: open an instance's paint editor, add
// layers and strokes of several brush kinds to its edit copy as the editor's tools do, run a layer's
// tracker, and save or cancel. The editing happens inside the plug-in so the document classes are the
// plug-in's own. Built for the demo only; the shipped bundle carries none of this.
#include <cstdio>

#include "effect/BaseEffect.h"
#include "paint/DBXBrushKinds.h"
#include "paint/DBXMotionTracker.h"
#include "paint/DBXPath.h"
#include "paintparam/DaublyParameter.h"
#include "registration/Registration.h"

#define PAINT_DEMO_ENTRY extern "C" __attribute__((visibility("default")))

namespace {

ComQuenlarFxDaublyParamController* controllerOf(FxPlugIn* plugIn) {
    return ComQuenlarFxDaublyParameter::controllerOfEffect(dynamic_cast<ComQuenlarFxBaseEffect*>(plugIn)).get();
}

std::shared_ptr<ComQuenlarFxDBXTrackableLayer> layerAt(FxPlugIn* plugIn, int index) {
    auto* c = controllerOf(plugIn);
    DBXRootPtr root = c ? c->editRootNode() : nullptr;
    if (!root || index < 0 || std::size_t(index) >= root->children().size()) return nullptr;
    return std::dynamic_pointer_cast<ComQuenlarFxDBXTrackableLayer>(root->children()[std::size_t(index)]);
}

DBXMotionTrackerPtr trackerOf(FxPlugIn* plugIn, int layer) {
    auto l = layerAt(plugIn, layer);
    return l ? l->tracker() : nullptr;
}

template <class Kind>
std::shared_ptr<Kind> stroke(const DBXBrushPtr& brush, const std::vector<NSPoint>& points) {
    return Kind::initWithBrush(brush, ComQuenlarFxDBXFreeDrawPath::initWithPoints(points, nullptr, nullptr));
}

}  // namespace

PAINT_DEMO_ENTRY bool FxPlugPrincipalMain(FxPlugRegistrar* registrar) { return dorvixPrincipalMain(registrar); }

// Opens the editor's edit copy and shows the first frame, which sets the document's spatial scale.
PAINT_DEMO_ENTRY bool PaintDemoOpen(FxPlugIn* plugIn) {
    auto* c = controllerOf(plugIn);
    if (!c) return false;
    c->openDaublyController();
    return c->editRootNode() && c->imageAtTime(kCMTimeZero, {}) && c->spatialScale() > 0;
}

// Appends an empty layer to the edit copy; its index among the root's children, -1 on failure.
PAINT_DEMO_ENTRY int PaintDemoAddLayer(FxPlugIn* plugIn) {
    auto* c = controllerOf(plugIn);
    DBXRootPtr root = c ? c->editRootNode() : nullptr;
    if (!root) return -1;
    const int index = int(root->children().size());
    DBXNodeArray one{ComQuenlarFxDBXLayer::getNewDefaultLayerWithNumber(index + 1)};
    root->appendChildren(&one);
    c->setDirty();
    return index;
}

// One stroke through n points (x, y pairs in document units) on a layer. Kinds: 0 a colour brush in
// rgb, 1 blur, 2 noise, 3 clone from (dx, dy) = rgb[0], rgb[1] away.
PAINT_DEMO_ENTRY bool PaintDemoAddStroke(FxPlugIn* plugIn, int layer, int kind, const double* xy, int n, double size,
                                         const double rgb[3]) {
    auto* c = controllerOf(plugIn);
    auto target = layerAt(plugIn, layer);
    if (!c || !target || !xy || n < 1) return false;
    registerBrushDocumentClasses();
    std::vector<NSPoint> points;
    for (int k = 0; k < n; ++k) points.push_back({xy[2 * k], xy[2 * k + 1]});
    auto brush = ComQuenlarFxDBXRadialGradientBrush::getDefault();
    brush->setSize(size);
    brush->setSoftness(0.5);
    DBXNodePtr effect;
    switch (kind) {
        case 0: {
            auto e = stroke<ComQuenlarFxDBXColorEffect>(brush, points);
            e->brushAlpha = 1.0;
            e->brushColor = NSColor::colorWithSRGBRed(rgb[0], rgb[1], rgb[2], 1);
            effect = e;
            break;
        }
        case 1: {
            effect = stroke<ComQuenlarFxDBXBlurEffect>(brush, points);
            break;
        }
        case 2: {
            auto e = stroke<ComQuenlarFxDBXNoiseEffect>(brush, points);
            e->noiseStrength = 1.0, e->colorStrength = 1.0;
            effect = e;
            break;
        }
        case 3: {
            auto e = stroke<ComQuenlarFxDBXCloneEffect>(brush, points);
            e->cloneOffset = NSPoint{rgb[0], rgb[1]};
            effect = e;
            break;
        }
        default: return false;
    }
    DBXNodeArray one{effect};
    target->appendChildren(&one);
    c->setDirty();
    return true;
}

// Starts a run of a layer's tracker from the viewer's time, as its track buttons do.
PAINT_DEMO_ENTRY bool PaintDemoTrack(FxPlugIn* plugIn, int layer, bool forward) {
    auto tracker = trackerOf(plugIn, layer);
    if (!tracker) return false;
    forward ? tracker->trackForwardAction() : tracker->trackBackwardAction();
    return tracker->isTracking();
}

PAINT_DEMO_ENTRY bool PaintDemoIsTracking(FxPlugIn* plugIn, int layer) {
    auto tracker = trackerOf(plugIn, layer);
    return tracker && tracker->isTracking();
}

// Where a layer's track carries an image point at an effect time; false without a transform.
PAINT_DEMO_ENTRY bool PaintDemoTrackPoint(FxPlugIn* plugIn, int layer, const CMTime* t, double xy[2]) {
    auto tracker = trackerOf(plugIn, layer);
    HGTransformPtr T = tracker && t ? tracker->trackTransformAtTime(*t) : nullptr;
    if (!T) return false;
    const fnd::Point p = T->transformPoint(fnd::Point{xy[0], xy[1]});
    xy[0] = p.x, xy[1] = p.y;
    return true;
}

// Save Changes (save) or Cancel: the editor lets go of the instance.
PAINT_DEMO_ENTRY void PaintDemoDetach(FxPlugIn* plugIn, bool save) {
    if (auto* c = controllerOf(plugIn)) c->detachedFromController(save);
}
