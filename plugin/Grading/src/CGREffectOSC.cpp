// The adjustments' canvas drawing: the hit area of the selection pass and the hook for what an
// adjustment draws over the picture.
#include "customui/PolygonDrawing.h"
#include "gl/CGL.h"
#include "grading/CGREffect.h"
#include "osc/CGRController.h"

namespace {

constexpr GLuint kAdjustmentPart = 11234;

bool inSelectionPass() {
    GLint mode = GL_RENDER;
    glGetIntegerv(GL_RENDER_MODE, &mode);
    return mode == GL_SELECT;
}

// Fills the rectangle under the adjustment's pick name with blending and smoothing off.
void fillPickArea(const NSRect& r) {
    const bool blend = glIsEnabled(GL_BLEND), smooth = glIsEnabled(GL_LINE_SMOOTH);
    glDisable(GL_BLEND);
    glDisable(GL_LINE_SMOOTH);
    glLoadName(kAdjustmentPart);
    ComQuenlarFxPolygonDrawing::fillPath(NSBezierPath::bezierPathWithRect(r).get());
    glLoadName(0);
    if (blend) glEnable(GL_BLEND);
    if (smooth) glEnable(GL_LINE_SMOOTH);
}

}  // namespace

void ComQuenlarFxCGREffect::drawOSC(ComQuenlarFxCGROSCDrawing* drawing, const fnd::Dictionary& options) {
    if (!inSelectionPass()) {
        drawRenderOSC(drawing, options);
        return;
    }
    // Half the largest single-precision value each way: a click anywhere on the canvas is ours.
    const double half = 8.5070586659632215e37;
    fillPickArea(NSMakeRect(-half, -half, 2 * half, 2 * half));
}

void ComQuenlarFxCGREffect::drawSelectOSC(ComQuenlarFxCGROSCDrawing* drawing, const fnd::Dictionary&) {
    if (inSelectionPass()) fillPickArea(drawing ? drawing->viewBounds() : NSRect{});
}
