// The plug-in built once more for the mask-editor tests, with a few C functions through which a test
// reaches an instance's mask-editor document (its classes are private to the module). The tool bar is
// not part of this build, so the tests choose tools here.
#include <cstring>
#include <string>

#include "maskeditor/LiveInfo.h"
#include "maskeditor/MaskEditorEffect.h"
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
