/*
 * Turns a Bezier path into OpenGL calls, as lines for a stroke or as tessellated polygons for a
 * fill. Both entry points first call flatten, which reduces the path to lists of points and
 * refuses a missing, empty or non-finite one before any drawing starts. The stroke sends those
 * points directly; the fill passes them to the GLU tessellator, whose callbacks issue the drawing
 * calls. A current OpenGL context is needed throughout.
 */
#include "customui/PolygonDrawing.h"

#include <GL/gl.h>
#include <GL/glu.h>

#include <array>
#include <cmath>
#include <deque>
#include <vector>

#include "misc/Log.h"

namespace {

// The flattened path as a list of subpaths; non-finite points end the walk (nothing sane to draw).
struct Outline {
    std::vector<std::vector<NSPoint>> subpaths;
    // Runs parallel to subpaths, so the two must grow together.
    std::vector<bool> closed;
};

bool finite(NSPoint p) {
    if (std::isfinite(p.x) && std::isfinite(p.y)) return true;
    DXLOG("float is nan or inf");
    return false;
}

// On false, out may hold the subpaths read so far, and callers must not draw them.
bool flatten(const NSBezierPath* path, Outline& out) {
    if (path == nullptr || path->isEmpty()) return false;
    NSBezierPath::Ref flat = path->bezierPathByFlatteningPath();
    for (NSInteger i = 0; i < flat->elementCount(); ++i) {
        // Room for the three points of a curve element, the largest kind.
        NSPoint pts[3];
        switch (flat->elementAtIndex(i, pts)) {
            case NSBezierPathElementMoveTo:
                if (!finite(pts[0])) return false;
                out.subpaths.push_back({pts[0]});
                out.closed.push_back(false);
                break;
            case NSBezierPathElementLineTo:
                if (!finite(pts[0])) return false;
                // A line with no move before it starts a subpath at its own end point.
                if (out.subpaths.empty()) {
                    out.subpaths.push_back({});
                    out.closed.push_back(false);
                }
                out.subpaths.back().push_back(pts[0]);
                break;
            case NSBezierPathElementClosePath:
                if (!out.closed.empty()) out.closed.back() = true;
                break;
            default: DXLOG("Unrecognized bezier element"); break;
        }
    }
    return true;
}

// Must stay outside glBegin and glEnd, where glGetError is not allowed.
void checkGL() {
    const GLenum e = glGetError();
    if (e != GL_NO_ERROR) DXLOG_CODE("OpenGL error", e);
}

}  // namespace

void ComQuenlarFxPolygonDrawing::strokePath(const NSBezierPath* path) {
    Outline o;
    if (!flatten(path, o)) return;
    for (size_t s = 0; s < o.subpaths.size(); ++s) {
        const auto& pts = o.subpaths[s];
        if (pts.size() < 2) continue;
        // A loop adds the closing segment itself: three points give three lines when closed, two
        // when open.
        glBegin(o.closed[s] ? GL_LINE_LOOP : GL_LINE_STRIP);
        for (const NSPoint& p : pts) glVertex2d(p.x, p.y);
        glEnd();
    }
    checkGL();
}

namespace {

void tessBegin(GLenum mode) { glBegin(mode); }
void tessEnd() { glEnd(); }
void tessVertex(void* data) { glVertex3dv(static_cast<const GLdouble*>(data)); }
// New vertices where edges cross: kept alive in the deque until the tessellation ends.
void tessCombine(GLdouble coords[3], void* [4], GLfloat[4], void** out, void* user) {
    // user is the pointer given to gluTessBeginPolygon, so its type must match this cast.
    auto* store = static_cast<std::deque<std::array<GLdouble, 3>>*>(user);
    store->push_back({coords[0], coords[1], coords[2]});
    *out = store->back().data();
}

}  // namespace

void ComQuenlarFxPolygonDrawing::fillPath(const NSBezierPath* path) {
    Outline o;
    if (!flatten(path, o)) return;
    GLUtesselator* tess = gluNewTess();
    if (tess == nullptr) {
        DXLOG("no tessellator");
        return;
    }
    // GLU keeps pointers to these coordinates until the polygon ends. A deque leaves its elements
    // in place as it grows, whereas a vector could move them.
    std::deque<std::array<GLdouble, 3>> vertices, combined;
    using Callback = _GLUfuncptr;
    // The casts hide the signatures from the compiler, so each function must match what its
    // callback kind expects.
    gluTessCallback(tess, GLU_TESS_BEGIN, reinterpret_cast<Callback>(tessBegin));
    gluTessCallback(tess, GLU_TESS_END, reinterpret_cast<Callback>(tessEnd));
    gluTessCallback(tess, GLU_TESS_VERTEX, reinterpret_cast<Callback>(tessVertex));
    gluTessCallback(tess, GLU_TESS_COMBINE_DATA, reinterpret_cast<Callback>(tessCombine));
    gluTessProperty(tess, GLU_TESS_WINDING_RULE,
                    path->windingRule() == NSWindingRuleEvenOdd ? GLU_TESS_WINDING_ODD : GLU_TESS_WINDING_NONZERO);
    // The outline lies in the plane z = 0, so naming the normal spares GLU from working one out.
    gluTessNormal(tess, 0, 0, 1);
    gluTessBeginPolygon(tess, &combined);
    for (const auto& pts : o.subpaths) {
        // Fewer than three points enclose no area. GLU closes each contour itself, so open
        // subpaths are filled too.
        if (pts.size() < 3) continue;
        gluTessBeginContour(tess);
        for (const NSPoint& p : pts) {
            vertices.push_back({p.x, p.y, 0});
            // The first pointer gives the position, the second is what tessVertex later receives.
            gluTessVertex(tess, vertices.back().data(), vertices.back().data());
        }
        gluTessEndContour(tess);
    }
    gluTessEndPolygon(tess);
    gluDeleteTess(tess);
    checkGL();
}
