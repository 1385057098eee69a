// The plug-in built once more for the mask-editor tests, with a few C functions through which a test
// reaches an instance's mask-editor document and its menus (their classes are private to the module).
#include <algorithm>
#include <cstring>
#include <string>

#include "maskeditor/LiveInfo.h"
#include "maskeditor/MaskEditorEffect.h"
#include "maskeditor/ShapeClipboard.h"
#include "maskeditor/ShapeKeyframeController.h"
#include "maskeditor/ShapeModeController.h"
#include "maskeditor/ShapeToolbar.h"
#include "maskeditor/ShapeTrackingController.h"
#include "misc/Log.h"
#include "registration/Registration.h"

#define MASK_TEST_ENTRY extern "C" __attribute__((visibility("default")))

namespace {

std::shared_ptr<ComQuenlarFxShapeManager> documentOf(FxPlugIn* plugIn) {
  auto* e = dynamic_cast<ComQuenlarFxMaskFilterEffect*>(plugIn);
  return e ? e->shapeManager() : nullptr;
}

int copyOut(const std::string& s, char* buf, int size) {
  if (!buf || size <= 0) return -1;
  std::strncpy(buf, s.c_str(), size_t(size) - 1);
  buf[size - 1] = 0;
  return int(s.size());
}

}  // namespace

MASK_TEST_ENTRY bool FxPlugPrincipalMain(FxPlugRegistrar* registrar) { return dorvixPrincipalMain(registrar); }

MASK_TEST_ENTRY void MaskTestSetTool(FxPlugIn* plugIn, int tool) {
  if (auto d = documentOf(plugIn)) d->setTool(tool);
}

MASK_TEST_ENTRY int MaskTestTool(FxPlugIn* plugIn) {
  auto d = documentOf(plugIn);
  return d ? d->shapeTool() : -1;
}

MASK_TEST_ENTRY int MaskTestShapeCount(FxPlugIn* plugIn) {
  auto d = documentOf(plugIn);
  return d ? int(d->shapes().size()) : -1;
}

// "<class> <identifier> <selected> <x> <y> <w> <h> <nodes>", the bounds in shape space at frame 0.
MASK_TEST_ENTRY int MaskTestShape(FxPlugIn* plugIn, int index, char* buf, int size) {
  auto d = documentOf(plugIn);
  if (!d) return -1;
  const auto shapes = d->shapes();
  if (index < 0 || size_t(index) >= shapes.size()) return -1;
  const auto& s = shapes[size_t(index)];
  const NSRect b = s->boundsAtTime(0);
  const auto* bezier = dynamic_cast<const ComQuenlarFxBezierShape*>(s.get());
  char text[256];
  std::snprintf(text, sizeof text, "%s %lld %d %.5f %.5f %.5f %.5f %d", s->className().c_str(),
                static_cast<long long>(s->identifier()), s->isSelected() ? 1 : 0, b.origin.x, b.origin.y, b.size.width,
                b.size.height, bezier ? int(bezier->nodes().size()) : 0);
  return copyOut(text, buf, size);
}

namespace {

// The document's Bézier shape at the index when it has the node; null otherwise.
std::shared_ptr<ComQuenlarFxBezierShape> bezierWithNode(FxPlugIn* plugIn, int index, int node) {
  auto d = documentOf(plugIn);
  if (!d) return nullptr;
  const auto shapes = d->shapes();
  if (index < 0 || size_t(index) >= shapes.size()) return nullptr;
  auto bezier = std::dynamic_pointer_cast<ComQuenlarFxBezierShape>(shapes[size_t(index)]);
  return bezier && node >= 0 && size_t(node) < bezier->nodes().size() ? bezier : nullptr;
}

}  // namespace

// Node i of a Bézier shape: "<x> <y> <in x> <in y> <out x> <out y>".
MASK_TEST_ENTRY int MaskTestNode(FxPlugIn* plugIn, int index, int node, char* buf, int size) {
  auto bezier = bezierWithNode(plugIn, index, node);
  if (!bezier) return -1;
  const BezierRecord& r = bezier->nodes()[size_t(node)];
  char text[256];
  std::snprintf(text, sizeof text, "%.6f %.6f %.6f %.6f %.6f %.6f", r.point.x, r.point.y, r.incoming.x, r.incoming.y,
                r.outgoing.x, r.outgoing.y);
  return copyOut(text, buf, size);
}

MASK_TEST_ENTRY long long MaskTestSaveID(FxPlugIn* plugIn) {
  auto d = documentOf(plugIn);
  return d ? d->saveID() : -1;
}

MASK_TEST_ENTRY int MaskTestDirty(FxPlugIn* plugIn) {
  auto d = documentOf(plugIn);
  return d ? (d->isDirty() ? 1 : 0) : -1;
}

// The live-information window's text; -1 when the document holds none.
MASK_TEST_ENTRY int MaskTestLiveInfo(FxPlugIn* plugIn, char* buf, int size) {
  auto d = documentOf(plugIn);
  if (!d || !d->hasLiveInfo()) return -1;
  return copyOut(d->liveInfo()->string(), buf, size);
}

MASK_TEST_ENTRY int MaskTestRecordedPoints(FxPlugIn* plugIn) {
  auto d = documentOf(plugIn);
  return d ? int(d->recordedPoints().size()) : -1;
}

MASK_TEST_ENTRY int MaskTestLogged(const char* text) { return dorvix::recentLogContains(text) ? 1 : 0; }

// 1 when the Bézier shape's node is selected, 0 when not, -1 without such a node.
MASK_TEST_ENTRY int MaskTestNodeSelected(FxPlugIn* plugIn, int index, int node) {
  auto bezier = bezierWithNode(plugIn, index, node);
  if (!bezier) return -1;
  return bezier->isNodeSelected(size_t(node)) ? 1 : 0;
}

namespace {

// The effect's menus by number: 0 tool bar, 1 keyframe navigator, 2 tracking controls, 3 modes,
// -1 the open context menu.
ComQuenlarFxOSCMenu* menuOf(FxPlugIn* plugIn, int which) {
  auto* e = dynamic_cast<ComQuenlarFxMaskFilterEffect*>(plugIn);
  if (!e) return nullptr;
  switch (which) {
    case -1: return e->contextMenu();
    case 0: return e->toolbar().get();
    case 1: return e->keyframeController().get();
    case 2: return dynamic_cast<ComQuenlarFxShapeTrackingController*>(e->shapeManager()->shapeTrackingController());
    case 3: return e->modeController().get();
    default: return nullptr;
  }
}

int rectOut(const NSRect& r, char* buf, int size) {
  char text[128];
  std::snprintf(text, sizeof text, "%.3f %.3f %.3f %.3f", r.origin.x, r.origin.y, r.size.width, r.size.height);
  return copyOut(text, buf, size);
}

}  // namespace

// "<x> <y> <w> <h>" of a menu's item with the tag in canvas points; -1 without it or while hidden.
MASK_TEST_ENTRY int MaskTestItemRect(FxPlugIn* plugIn, int which, int tag, char* buf, int size) {
  auto* menu = menuOf(plugIn, which);
  if (!menu || !menu->isVisible()) return -1;
  for (std::int32_t part = 1; part < 4000; ++part)
    if (auto item = menu->menuItemForPart(part); item && !item->isSeparatorItem() && item->tag() == tag)
      return rectOut(menu->rectForPart(part), buf, size);
  return -1;
}

MASK_TEST_ENTRY int MaskTestMenuBounds(FxPlugIn* plugIn, int which, char* buf, int size) {
  auto* menu = menuOf(plugIn, which);
  if (!menu || !menu->isVisible()) return -1;
  return rectOut(menu->bounds(), buf, size);
}

// The item titled so of a menu (-1: the open context menu), in canvas points; -1 without one.
MASK_TEST_ENTRY int MaskTestTitledItemRect(FxPlugIn* plugIn, int which, const char* title, char* buf, int size) {
  auto* menu = menuOf(plugIn, which);
  if (!menu || !title || !menu->isVisible()) return -1;
  for (std::int32_t part = 1; part < 4000; ++part)
    if (auto item = menu->menuItemForPart(part); item && item->title() == title)
      return rectOut(menu->rectForPart(part), buf, size);
  return -1;
}

// Loads a track of shifts on samples 0 .. n - 1 (25 per second) into the tracking controller.
MASK_TEST_ENTRY int MaskTestLoadTrack(FxPlugIn* plugIn, int n) {
  auto* c = dynamic_cast<ComQuenlarFxShapeTrackingController*>(menuOf(plugIn, 2));
  if (!c) return -1;
  fnd::Dictionary store;
  for (int k = 0; k < n; ++k) {
    auto t = ComQuenlarFxHGTransform::transform();
    t->translateXBy(k, 0);
    store[fnd::Key(float(k))] = fnd::Value(t);
  }
  c->readTrackingData(fnd::Value(fnd::dict(
      {{"trackTransformations", fnd::Value(store)},
       {"trackProperties", fnd::dict({{"fieldOrder", 0}, {"displayBounds", "{{0, 0}, {320, 180}}"}})},
       {"sampleTimeMapper", fnd::Value(std::static_pointer_cast<fnd::Object>(
                                ComQuenlarFxEqualDurSampleTimeMapper::initWithFrameDuration(1, 24)))}})));
  return int(c->trackTransforms().size());
}

// Tracking state: "<transforms> <apply> <tracking enabled> <model> <scale option>".
MASK_TEST_ENTRY int MaskTestTracking(FxPlugIn* plugIn, char* buf, int size) {
  auto* e = dynamic_cast<ComQuenlarFxMaskFilterEffect*>(plugIn);
  auto* c = dynamic_cast<ComQuenlarFxShapeTrackingController*>(menuOf(plugIn, 2));
  if (!e || !c) return -1;
  const auto options = c->processingOptions();
  auto it = options.find("trackTransformScale");
  char text[160];
  std::snprintf(text, sizeof text, "%d %d %d %d %.4f", int(c->trackTransforms().size()), c->applyTransformation() ? 1 : 0,
                e->shapeManager()->shapeTrackingEnabled() ? 1 : 0, int(c->trackModel()),
                it == options.end() ? -1.0 : it->second.doubleValue());
  return copyOut(text, buf, size);
}

// Keyframes the selected shapes' user transform at the frames (a shift by the frame number).
MASK_TEST_ENTRY int MaskTestKeyframeSelected(FxPlugIn* plugIn, const double* frames, int count) {
  auto d = documentOf(plugIn);
  if (!d) return -1;
  int n = 0;
  for (const auto& s : d->selectedShapes()) {
    s->setKeyFraming(true);
    for (int i = 0; i < count; ++i) {
      auto t = ComQuenlarFxHGTransform::transform();
      t->translateXBy(frames[i] * 0.001, 0);
      s->setUserTransform(*t, frames[i]);
    }
    ++n;
  }
  // Edits end in a save, or the next reload from the record would drop them.
  d->setDirty();
  d->saveToParameter();
  return n;
}

// "<mode or -> <keyframing of the selected shapes: 0/1/-1> <document visible> <tool-bar collapsed>".
MASK_TEST_ENTRY int MaskTestEditorState(FxPlugIn* plugIn, char* buf, int size) {
  auto* e = dynamic_cast<ComQuenlarFxMaskFilterEffect*>(plugIn);
  if (!e) return -1;
  auto d = e->shapeManager();
  int keyframing = -1;
  for (const auto& s : d->selectedShapes()) keyframing = std::max(keyframing, s->isKeyFraming() ? 1 : 0);
  const std::string mode = d->currentShapeMode().value_or("-");
  char text[200];
  std::snprintf(text, sizeof text, "%s %d %d %d", mode.c_str(), keyframing, d->isVisible() ? 1 : 0,
                e->toolbar()->isCollapsed() ? 1 : 0);
  return copyOut(text, buf, size);
}

// Writes user-transform keyframe entries into the effect's transformation parameters.
// Copies the last shape of the current mode with one user-transform key per frame (the row-major
// matrices, nine numbers each), then pastes it through the effect's clipboard. Answers the shape count, -1 when nothing was pasted.
MASK_TEST_ENTRY int MaskTestCopyAndPasteKeyedShape(FxPlugIn* plugIn, const double* frames, const double* matrices,
                                                   int count) {
  auto* e = dynamic_cast<ComQuenlarFxMaskFilterEffect*>(plugIn);
  auto d = e ? e->shapeManager() : nullptr;
  if (!d || d->shapesInCurrentMode().empty()) return -1;
  auto shape = std::dynamic_pointer_cast<ComQuenlarFxShape>(d->shapesInCurrentMode().back()->copy());
  if (!shape) return -1;
  shape->setKeyFraming(count > 1);
  for (int i = 0; i < count; ++i) {
    auto t = ComQuenlarFxHGTransform::transform();
    t->setMatrix(matrices + 9 * i);
    shape->setUserTransform(*t, frames[i]);
  }
  if (!shape->copyToPasteBoard() || !e->clipboard()->pasteShapeFromPasteBoard()) return -1;
  return int(d->shapes().size());
}

MASK_TEST_ENTRY int MaskTestApplyUserTransformKeyframes(FxPlugIn* plugIn, const fnd::Value* keyframes) {
  auto d = documentOf(plugIn);
  if (!d || !keyframes) return -1;
  auto clipboard = std::make_shared<ComQuenlarFxShapeClipboard>(*d);
  return clipboard->applyUserTransformKeyframes(*keyframes) ? 1 : 0;
}
