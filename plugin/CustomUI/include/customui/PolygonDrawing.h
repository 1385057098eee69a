// Lines and polygons of on-screen controls, drawn with the legacy OpenGL pipeline so that the same calls
// serve the host's selection pass (names are parts) and its rendering pass.
#pragma once

#include "appkit/NSBezierPath.h"

class ComQuenlarFxPolygonDrawing {
public:
    // Strokes the flattened path, one line strip per subpath (closed subpaths return to their start),
    // in the current colour, line width and stipple. Nothing for no path or an empty one.
    static void strokePath(const NSBezierPath* path);
    // Fills the path by its winding rule, concave and self-crossing outlines included.
    static void fillPath(const NSBezierPath* path);
};
