// The plug-in with a few handles for the paint parameter tests: the controller of an instance, and
// the editing a person does in the editor window (a stroke of the colour brush, an import, Save
// Changes and Cancel), made inside the plug-in so the document classes are the plug-in's own.
#include "effect/BaseEffect.h"
#include "paint/DBXBrushKinds.h"
#include "paint/DBXMotionTracker.h"
#include "paint/DBXPath.h"
#include "paintparam/DaublyParameter.h"
#include "registration/Registration.h"

#define PAINT_TEST_ENTRY extern "C" __attribute__((visibility("default")))

namespace {

ComQuenlarFxDaublyParamController* controllerOf(FxPlugIn* plugIn) {
    return ComQuenlarFxDaublyParameter::controllerOfEffect(dynamic_cast<ComQuenlarFxBaseEffect*>(plugIn)).get();
}

// A layer with one red colour-brush stroke from (x0, y) to (x1, y), in document units.
DBXLayerPtr strokeLayer(double x0, double x1, double y, double size) {
    registerBrushDocumentClasses();
    auto brush = ComQuenlarFxDBXRadialGradientBrush::getDefault();
    brush->setSize(size);
    brush->setSoftness(0);
    auto effect = ComQuenlarFxDBXColorEffect::initWithBrush(
        brush, ComQuenlarFxDBXFreeDrawPath::initWithPoints({{x0, y}, {x1, y}}, nullptr, nullptr));
    effect->brushAlpha = 1.0;
    effect->brushColor = NSColor::colorWithSRGBRed(1, 0, 0, 1);
    auto layer = ComQuenlarFxDBXLayer::getNewDefaultLayerWithNumber(1);
    DBXNodeArray one{effect};
    layer->appendChildren(&one);
    return layer;
}

}  // namespace

PAINT_TEST_ENTRY bool FxPlugPrincipalMain(FxPlugRegistrar* registrar) { return dorvixPrincipalMain(registrar); }

PAINT_TEST_ENTRY void* PaintTestController(FxPlugIn* plugIn) { return controllerOf(plugIn); }

PAINT_TEST_ENTRY bool PaintTestOpen(FxPlugIn* plugIn) {
    auto* c = controllerOf(plugIn);
    if (!c) return false;
    c->openDaublyController();
    return c->editRootNode() != nullptr;
}

// Paints a stroke into the edit copy as the editor does: through the root's change path.
PAINT_TEST_ENTRY bool PaintTestAddStroke(FxPlugIn* plugIn, double x0, double x1, double y, double size) {
    auto* c = controllerOf(plugIn);
    DBXRootPtr root = c ? c->rootNode() : nullptr;
    if (!root) return false;
    DBXNodeArray one{strokeLayer(x0, x1, y, size)};
    root->appendChildren(&one);
    c->setDirty();
    return true;
}

// Replaces the edit copy by a document holding one stroke, as an import does.
PAINT_TEST_ENTRY bool PaintTestImport(FxPlugIn* plugIn, double x0, double x1, double y, double size) {
    auto* c = controllerOf(plugIn);
    if (!c) return false;
    const std::string title = "Root";
    auto root = ComQuenlarFxDBXContainer::initWithTitle<ComQuenlarFxDBXRoot>(&title);
    DBXNodeArray one{strokeLayer(x0, x1, y, size)};
    root->appendChildren(&one);
    c->rootNodeChanged(root);
    return true;
}

PAINT_TEST_ENTRY void PaintTestDetach(FxPlugIn* plugIn, bool save) {
    if (auto* c = controllerOf(plugIn)) c->detachedFromController(save);
}

PAINT_TEST_ENTRY bool PaintTestDirty(FxPlugIn* plugIn) {
    auto* c = controllerOf(plugIn);
    return c && c->isDirty();
}

// Children of the edit copy's root, -1 without an edit copy.
PAINT_TEST_ENTRY long PaintTestEditChildren(FxPlugIn* plugIn) {
    auto* c = controllerOf(plugIn);
    return c && c->editRootNode() ? long(c->editRootNode()->children().size()) : -1;
}

// The video source's answers, as the editor's transport and the tracker nodes ask them.
PAINT_TEST_ENTRY bool PaintTestFrameDuration(FxPlugIn* plugIn, CMTime* out) {
    auto* c = controllerOf(plugIn);
    if (!c || !out) return false;
    *out = c->frameDuration();
    return true;
}

PAINT_TEST_ENTRY long long PaintTestSampleNumber(FxPlugIn* plugIn, const CMTime* t) {
    auto* c = controllerOf(plugIn);
    return c && t ? c->sampleNumberAtTime(*t) : -2;
}

PAINT_TEST_ENTRY bool PaintTestTimeAtSample(FxPlugIn* plugIn, long long n, CMTime* out) {
    auto* c = controllerOf(plugIn);
    if (!c || !out) return false;
    *out = c->timeAtSampleNumber(n);
    return true;
}

// Steps a frame (forward for a positive direction) inside the clip range kept at the last opening.
PAINT_TEST_ENTRY bool PaintTestStep(FxPlugIn* plugIn, const CMTime* t, int direction, CMTime* out) {
    auto* c = controllerOf(plugIn);
    if (!c || !t || !out) return false;
    *out = direction > 0 ? c->nextTime(*t) : c->prevTime(*t);
    return true;
}

PAINT_TEST_ENTRY void PaintTestTimeCode(FxPlugIn* plugIn, const CMTime* t, char* buf, int size) {
    auto* c = controllerOf(plugIn);
    const std::string s = c && t ? c->timeCodeForTime(*t) : "";
    if (buf && size > 0) std::snprintf(buf, std::size_t(size), "%s", s.c_str());
}

// The viewer's frame at a time: its size, one pixel (working space) and the spatial scale after it.
PAINT_TEST_ENTRY bool PaintTestViewerFrame(FxPlugIn* plugIn, const CMTime* t, int x, int y, float rgba[4], double size[2],
                                           double* spatialScale) {
    auto* c = controllerOf(plugIn);
    CIImageRef image = c && t ? c->imageAtTime(*t, {}) : nullptr;
    if (!image) return false;
    size[0] = image->extent().size.width, size[1] = image->extent().size.height;
    const std::vector<float> px = CIContext::contextWithOptions()->renderRGBAf(image, CGRectMake(x, y, 1, 1));
    for (int k = 0; k < 4; ++k) rgba[k] = px.size() == 4 ? px[std::size_t(k)] : -1;
    *spatialScale = c->spatialScale();
    return true;
}

namespace {

// The tracker of the edit copy's first trackable layer.
DBXMotionTrackerPtr firstTracker(FxPlugIn* plugIn) {
    auto* c = controllerOf(plugIn);
    DBXRootPtr root = c ? c->editRootNode() : nullptr;
    if (!root) return nullptr;
    for (const auto& child : root->children())
        if (auto layer = std::dynamic_pointer_cast<ComQuenlarFxDBXTrackableLayer>(child)) return layer->tracker();
    return nullptr;
}

}  // namespace

// Starts a run of the first layer's tracker from the viewer's time, as its track buttons do.
PAINT_TEST_ENTRY bool PaintTestTrack(FxPlugIn* plugIn, bool forward) {
    auto tracker = firstTracker(plugIn);
    if (!tracker) return false;
    forward ? tracker->trackForwardAction() : tracker->trackBackwardAction();
    return tracker->isTracking();
}

PAINT_TEST_ENTRY bool PaintTestIsTracking(FxPlugIn* plugIn) {
    auto tracker = firstTracker(plugIn);
    return tracker && tracker->isTracking();
}

PAINT_TEST_ENTRY long PaintTestTrackedSamples(FxPlugIn* plugIn) {
    auto tracker = firstTracker(plugIn);
    return tracker ? long(tracker->trackTransforms()->size()) : -1;
}

// Where the first layer's track carries an image point at an effect time; false without a transform.
PAINT_TEST_ENTRY bool PaintTestTrackPoint(FxPlugIn* plugIn, const CMTime* t, double xy[2]) {
    auto tracker = firstTracker(plugIn);
    HGTransformPtr T = tracker && t ? tracker->trackTransformAtTime(*t) : nullptr;
    if (!T) return false;
    const fnd::Point p = T->transformPoint(fnd::Point{xy[0], xy[1]});
    xy[0] = p.x, xy[1] = p.y;
    return true;
}

// The name of the video source's colour space.
PAINT_TEST_ENTRY void PaintTestColorSpace(FxPlugIn* plugIn, char* buf, int size) {
    auto* c = controllerOf(plugIn);
    CGColorSpaceRef space = c ? c->colorSpace() : nullptr;
    if (buf && size > 0) std::snprintf(buf, std::size_t(size), "%s", space ? space->name().c_str() : "");
}
