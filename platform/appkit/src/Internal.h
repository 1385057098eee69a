// Helpers shared by the library's sources (not installed).
#pragma once

#include <cairo.h>

#include <cstdio>
#include <string>

#include "appkit/NSGraphicsContext.h"

namespace appkit_internal {

cairo_operator_t cairoOperator(NSCompositingOperation op);

// Runs draw with the user space arranged so that rect's top-left is (0, 0) and y grows downwards
// (the layout of images and text), whatever the current context's flip.
template <class F>
void drawTopDown(cairo_t* cr, const NSRect& rect, bool flipped, F&& draw) {
  cairo_save(cr);
  if (flipped) {
    cairo_translate(cr, rect.origin.x, rect.origin.y);
  } else {
    cairo_translate(cr, rect.origin.x, rect.origin.y + rect.size.height);
    cairo_scale(cr, 1, -1);
  }
  draw();
  cairo_restore(cr);
}

// One line on stderr in the platform's log manner.
void logMessage(const std::string& text);

}  // namespace appkit_internal
