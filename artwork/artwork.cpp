// dorvix-artwork: draws the images and help documents that the plug-in bundle and the second host's
// framework load from their resources, so the artwork is ours and is made by the build.
//
//   dorvix-artwork plugin <Resources folder>      images, icons and help documents of the plug-in
//   dorvix-artwork framework <Resources folder>   the framework's placeholder images
//
// Images named with the type "pdf" are written as PNG files of the same name: the drawing layer
// reads bitmaps and takes the PNG beside a PDF name. Sizes are in points at one pixel a point,
// except where a resource names its size in points and is drawn at twice that.
#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

namespace fs = std::filesystem;
using Draw = std::function<void(cairo_t*, double w, double h)>;

// Channels run from 0 to 1. Alpha defaults to 1, so a colour given by three numbers is opaque.
struct RGBA {
  double r, g, b, a = 1;
};
constexpr RGBA kInk{0.93, 0.93, 0.93}, kShade{0.05, 0.05, 0.05, 0.85}, kDim{0.55, 0.55, 0.55},
    kGreen{0.30, 0.85, 0.35}, kAmber{1.0, 0.72, 0.15}, kRed{0.95, 0.30, 0.25}, kBlue{0.30, 0.60, 1.0};

void set(cairo_t* cr, const RGBA& c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

// Glyphs are light strokes over a dark edge, so they read over any video frame.
void inked(cairo_t* cr, double width, const RGBA& ink = kInk) {
  // Round joins and caps keep the dark edge equally wide around corners and open ends.
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  set(cr, kShade);
  // The dark stroke is 2 units wider than the ink, which leaves 1 unit of edge on each side. The
  // path has to be preserved, since the ink stroke below follows the same one.
  cairo_set_line_width(cr, width + 2);
  cairo_stroke_preserve(cr);
  set(cr, ink);
  cairo_set_line_width(cr, width);
  // This stroke clears the path. Callers rely on that and start their next figure at once, without
  // a stray line from the last one.
  cairo_stroke(cr);
}
void filled(cairo_t* cr, const RGBA& fill) {
  set(cr, kShade);
  // Half of this 2-unit stroke lies inside the outline and is covered again by an opaque fill, so
  // 1 unit of dark edge stays visible outside. As in inked, the path is empty afterwards.
  cairo_set_line_width(cr, 2);
  cairo_stroke_preserve(cr);
  set(cr, fill);
  cairo_fill(cr);
}
// A diagonal gradient between two colours over the whole picture.
void diagonalGradient(cairo_t* cr, double w, double h, const RGBA& from, const RGBA& to) {
  // The gradient runs from the top left corner to the bottom right one. Its stops take red, green
  // and blue only, so the alpha of both colours has no effect.
  auto* g = cairo_pattern_create_linear(0, 0, w, h);
  cairo_pattern_add_color_stop_rgb(g, 0, from.r, from.g, from.b);
  cairo_pattern_add_color_stop_rgb(g, 1, to.r, to.g, to.b);
  cairo_rectangle(cr, 0, 0, w, h);
  cairo_set_source(cr, g);
  cairo_fill(cr);
  // The context keeps its own reference to the pattern set as its source; this drops the one that
  // was made here.
  cairo_pattern_destroy(g);
}
// A closed polygon through the points, offset by (x, y), filled with the ink.
void filledPolygon(cairo_t* cr, double x, double y, std::initializer_list<std::pair<double, double>> points) {
  bool first = true;
  for (const auto& [px, py] : points) {
    // The first point starts the outline and the others extend it. Closing the path afterwards
    // draws the last side, so callers don't repeat the first point.
    first ? cairo_move_to(cr, x + px, y + py) : cairo_line_to(cr, x + px, y + py);
    first = false;
  }
  cairo_close_path(cr);
  filled(cr, kInk);
}
// The square has side s and is centred on the point, so a shape's corner can be passed as it is.
void node(cairo_t* cr, double x, double y, double s = 4) {
  cairo_rectangle(cr, x - s / 2, y - s / 2, s, s);
  filled(cr, kInk);
}
// Adds the outline alone, with its corners r away from the centre. The caller decides whether to
// stroke or fill it, which lets one shape serve as an empty and as a full keyframe mark.
void diamond(cairo_t* cr, double cx, double cy, double r) {
  cairo_move_to(cr, cx, cy - r);
  cairo_line_to(cr, cx + r, cy);
  cairo_line_to(cr, cx, cy + r);
  cairo_line_to(cr, cx - r, cy);
  cairo_close_path(cr);
}
// Adds the outline alone. The tip is r ahead of (cx, cy) in the chosen direction, the base 0.7 r
// behind it and 2 r high: with r = 5 pointing right, the tip is at cx + 5 and the base at cx -
// 3.5.
void triangle(cairo_t* cr, double cx, double cy, double r, bool right) {
  const double d = right ? 1 : -1;
  cairo_move_to(cr, cx + d * r, cy);
  cairo_line_to(cr, cx - d * r * 0.7, cy - r);
  cairo_line_to(cr, cx - d * r * 0.7, cy + r);
  cairo_close_path(cr);
}
void text(cairo_t* cr, const char* s, double cx, double cy, double size, const RGBA& c, bool bold = true) {
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
  cairo_text_extents_t e;
  cairo_text_extents(cr, s, &e);
  // Centres the ink of the text, not its advance width, which is why the bearings are taken off.
  // With a height of 8 and a y bearing of -8 the baseline lands at cy - 4 + 8 = cy + 4, and the
  // ink reaches from cy - 4 to cy + 4.
  cairo_move_to(cr, cx - e.width / 2 - e.x_bearing, cy - e.height / 2 - e.y_bearing);
  set(cr, c);
  cairo_show_text(cr, s);
}
void questionMark(cairo_t* cr, double cx, double cy, double r) {
  // An arc is joined by a line to any current point, so the path has to be empty when this is
  // called. The glyph is drawn after the disc because it lies on top of it.
  cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
  filled(cr, kBlue);
  text(cr, "?", cx, cy, r * 1.5, kInk);
}
void hueWheel(cairo_t* cr, double cx, double cy, double r) {
  // The wheel is made of 36 wedges of 10 degrees. Each reaches 5 percent into the next, so that no
  // fine gaps show between their smoothed edges.
  for (int i = 0; i < 36; ++i) {
    // The hue h runs from 0 to just below 6; its whole part picks the row of the table and its
    // fraction f blends within that row. Wedge 9 has h = 1.5 and f = 0.5, which takes row 1 and
    // gives {0.5, 1, 0}, a yellow green.
    const double a0 = i * M_PI / 18, a1 = (i + 1.05) * M_PI / 18, h = i / 36.0 * 6;
    const double f = h - std::floor(h);
    const double rgb[6][3] = {{1, f, 0}, {1 - f, 1, 0}, {0, 1, f}, {0, 1 - f, 1}, {f, 0, 1}, {1, 0, 1 - f}};
    const double* c = rgb[int(h) % 6];
    cairo_move_to(cr, cx, cy);
    cairo_arc(cr, cx, cy, r, a0, a1);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, c[0], c[1], c[2]);
    cairo_fill(cr);
  }
  // White covers the centre completely and fades to nothing at the rim, so the colours grow
  // stronger outwards. It has to come after the wedges it lies over.
  auto* g = cairo_pattern_create_radial(cx, cy, 0, cx, cy, r);
  cairo_pattern_add_color_stop_rgba(g, 0, 1, 1, 1, 1);
  cairo_pattern_add_color_stop_rgba(g, 1, 1, 1, 1, 0);
  cairo_set_source(cr, g);
  cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_pattern_destroy(g);
}
// The rounded dark tile behind the grading icons.
void tile(cairo_t* cr, double w, double h) {
  // The corner radius follows the width alone: 5.76 for a 32-point icon. The extra 1 in the arcs
  // insets the tile, so the outline drawn on its edge isn't cut off by the picture's border.
  const double r = w * 0.18;
  // Starts a new part of the path without a current point; otherwise a line would lead from an
  // earlier point to the first arc. The arcs then go round clockwise, and the straight sides are
  // the lines that join them.
  cairo_new_sub_path(cr);
  cairo_arc(cr, w - r - 1, r + 1, r, -M_PI / 2, 0);
  cairo_arc(cr, w - r - 1, h - r - 1, r, 0, M_PI / 2);
  cairo_arc(cr, r + 1, h - r - 1, r, M_PI / 2, M_PI);
  cairo_arc(cr, r + 1, r + 1, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  auto* g = cairo_pattern_create_linear(0, 0, 0, h);
  cairo_pattern_add_color_stop_rgb(g, 0, 0.30, 0.30, 0.32);
  cairo_pattern_add_color_stop_rgb(g, 1, 0.12, 0.12, 0.13);
  cairo_set_source(cr, g);
  // The path is kept for the thin outline below. That stroke clears it, so an icon's own drawing
  // starts with an empty path.
  cairo_fill_preserve(cr);
  cairo_pattern_destroy(g);
  cairo_set_source_rgba(cr, 0, 0, 0, 0.8);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
}
void curve(cairo_t* cr, double w, double h, double bend, const RGBA& c) {
  cairo_move_to(cr, w * 0.2, h * 0.8);
  // The bend raises the first control point and lowers the second by the same share of h. With
  // 0.45 they lie at 0.35 h and 0.65 h, so the line climbs steeply, levels off in the middle and
  // climbs again. With y growing downwards, it runs from bottom left to top right.
  cairo_curve_to(cr, w * 0.45, h * (0.8 - bend), w * 0.55, h * (0.2 + bend), w * 0.8, h * 0.2);
  set(cr, c);
  cairo_set_line_width(cr, w / 16);
  cairo_stroke(cr);
}

// ---- files ------------------------------------------------------------------------------------

bool writePNG(const fs::path& file, int w, int h, double scale, const Draw& draw) {
  // The bitmap has w * scale by h * scale pixels, while the drawing goes on working in points
  // through the scale set on the context. So 42 × 24 points at scale 2 become 84 × 48 pixels with
  // no change to the drawing code.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(w * scale), int(h * scale));
  cairo_t* cr = cairo_create(s);
  cairo_scale(cr, scale, scale);
  draw(cr, w, h);
  cairo_destroy(cr);
  // A cairo surface or context in an error state ignores further calls and keeps its status. That
  // makes this one check enough for a failed creation as well as for a failed write.
  const bool ok = cairo_surface_write_to_png(s, file.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  if (!ok) std::fprintf(stderr, "dorvix-artwork: cannot write %s\n", file.c_str());
  return ok;
}

bool writeJPEG(const fs::path& file, int w, int h, const Draw& draw) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(s);
  draw(cr, w, h);
  cairo_destroy(cr);
  // Pending drawing has to reach the memory before the pixels are read directly, as the matrix
  // below does.
  cairo_surface_flush(s);
  // Cairo's RGB24 is B, G, R, unused in memory on little-endian machines: OpenCV's BGRA.
  cv::Mat bgra(h, w, CV_8UC4, cairo_image_surface_get_data(s), std::size_t(cairo_image_surface_get_stride(s)));
  cv::Mat bgr;
  // The four-channel matrix borrows the surface's memory, with the stride as its row length. The
  // conversion drops the unused byte and writes into a matrix of its own, so the surface has to
  // live at least until here.
  cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
  const bool ok = cv::imwrite(file.string(), bgr, {cv::IMWRITE_JPEG_QUALITY, 90});
  cairo_surface_destroy(s);
  if (!ok) std::fprintf(stderr, "dorvix-artwork: cannot write %s\n", file.c_str());
  return ok;
}

// A help document: A4 pages of a title and paragraphs.
bool writeHelpPDF(const fs::path& file, const char* title, const std::vector<const char*>& paragraphs) {
  // A4 in PDF points. The margins leave lines of 595 - 2 * 56 = 483 points and a lower limit at
  // 842 - 56 = 786.
  constexpr double kW = 595, kH = 842, kMargin = 56;
  cairo_surface_t* s = cairo_pdf_surface_create(file.c_str(), kW, kH);
  cairo_t* cr = cairo_create(s);
  // One layout serves the title and the paragraphs. Its width is in Pango units, hence the factor
  // PANGO_SCALE, and words wrap at that width.
  PangoLayout* layout = pango_cairo_create_layout(cr);
  pango_layout_set_width(layout, int((kW - 2 * kMargin) * PANGO_SCALE));
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
  double y = kMargin;
  // Lays out one piece of text, measures it, and then draws it at the running height y. The texts
  // are Pango markup: <b> works in them, and a plain & or < would have to be escaped.
  auto put = [&](const char* markup, const char* font, double gap) {
    PangoFontDescription* fd = pango_font_description_from_string(font);
    pango_layout_set_font_description(layout, fd);
    // The layout keeps a copy of the description, so ours can be freed at once.
    pango_font_description_free(fd);
    pango_layout_set_markup(layout, markup, -1);
    int lw = 0, lh = 0;
    pango_layout_get_size(layout, &lw, &lh);
    const double height = double(lh) / PANGO_SCALE;
    // The break comes before a paragraph that doesn't fit, so a paragraph is not split between
    // pages. It must therefore be no taller than the 842 - 2 * 56 = 730 points between the
    // margins.
    if (y + height > kH - kMargin) {
      cairo_show_page(cr);
      y = kMargin;
    }
    cairo_move_to(cr, kMargin, y);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.12);
    pango_cairo_show_layout(cr, layout);
    // The gap is added below the text: 18 points after the title and 10 after a paragraph. It
    // doesn't count when the text's own fit is tested above.
    y += height + gap;
  };
  put(title, "DejaVu Sans Bold 20", 18);
  for (const char* p : paragraphs) put(p, "DejaVu Sans 11", 10);
  g_object_unref(layout);
  cairo_destroy(cr);
  // Finishing writes out the last page and the end of the document, so the status below also
  // covers errors from those writes. It has to be read before the surface is destroyed.
  cairo_surface_finish(s);
  const bool ok = cairo_surface_status(s) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  if (!ok) std::fprintf(stderr, "dorvix-artwork: cannot write %s\n", file.c_str());
  return ok;
}

// ---- the plug-in's images ---------------------------------------------------------------------

struct Image {
  // The name is joined to the Resources folder. The pointer isn't a copy, so the text has to
  // outlive the list; the lists below use string literals.
  const char* file;
  // Points, which are pixels too, since writeImages draws at scale 1.
  int w, h;
  Draw draw;
};

// The mask editor's tool bar: drawn into 50 × 36 points an item.
std::vector<Image> toolBarImages() {
  // A fill gives a solid mark and a null one an outline in the edge colour, which counts in that
  // case alone. The returned function keeps the fill as a pointer but the edge as a copy.
  auto keyframe = [](const RGBA* fill, const RGBA& edge) {
    return [fill, edge](cairo_t* cr, double w, double h) {
      diamond(cr, w / 2, h / 2, 10);
      if (fill) filled(cr, *fill);
      else inked(cr, 2.5, edge);
    };
  };
  // The enabled and the disabled logo differ in this colour alone. It is captured by value because
  // the drawing runs after this function has returned.
  auto logo = [](const RGBA& c) {
    return [c](cairo_t* cr, double w, double h) {
      // A tracked plane: a quadrilateral in perspective with a reticle at its centre.
      cairo_move_to(cr, w / 2 - 15, h / 2 + 10);
      cairo_line_to(cr, w / 2 + 15, h / 2 + 12);
      // The top side is shorter than the bottom one, 19 points against 30, which gives the
      // impression of perspective.
      cairo_line_to(cr, w / 2 + 10, h / 2 - 11);
      cairo_line_to(cr, w / 2 - 9, h / 2 - 12);
      cairo_close_path(cr);
      inked(cr, 2, c);
      cairo_arc(cr, w / 2, h / 2, 5, 0, 2 * M_PI);
      inked(cr, 1.5, c);
      cairo_move_to(cr, w / 2 - 8, h / 2);
      cairo_line_to(cr, w / 2 + 8, h / 2);
      cairo_move_to(cr, w / 2, h / 2 - 8);
      cairo_line_to(cr, w / 2, h / 2 + 8);
      inked(cr, 1, c);
    };
  };
  // Static, because the keyframe drawing holds its address and is run by writeImages once this
  // function has returned.
  static const RGBA amber = kAmber;
  return {
      {"ArrowShapeTool.png", 50, 36,
       [](cairo_t* cr, double w, double h) {
         // The arrow's points count from its tip at the top left. It is 24 high, so starting 12
         // above the centre places it from y = 6 to y = 30 in the 36-point item.
         const double x = w / 2 - 6, y = h / 2 - 12;
         filledPolygon(cr, x, y, {{0, 0}, {0, 21}, {5, 16}, {9, 24}, {12, 22.5}, {8, 15}, {15, 15}});
       }},
      {"RoundedRectShapeTool.png", 50, 36,
       [](cairo_t* cr, double w, double h) {
         const double x = w / 2 - 13, y = h / 2 - 9, rw = 26, rh = 18, r = 5;
         cairo_new_sub_path(cr);
         cairo_arc(cr, x + rw - r, y + r, r, -M_PI / 2, 0);
         cairo_arc(cr, x + rw - r, y + rh - r, r, 0, M_PI / 2);
         cairo_arc(cr, x + r, y + rh - r, r, M_PI / 2, M_PI);
         cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
         cairo_close_path(cr);
         inked(cr, 2);
         // The rounded outline has been stroked and its path cleared, so the circle in its middle
         // starts without a line leading to it.
         cairo_arc(cr, w / 2, h / 2, 5, 0, 2 * M_PI);
         inked(cr, 1.5);
       }},
      {"PolygonShapeTool.png", 50, 36,
       [](cairo_t* cr, double w, double h) {
         // Corner offsets from the centre, shared by the outline and the nodes so that both stay
         // together. The nodes are drawn last to lie on top of the line.
         const double pts[][2] = {{-12, 6}, {-6, -11}, {8, -9}, {13, 4}, {1, 12}};
         cairo_move_to(cr, w / 2 + pts[0][0], h / 2 + pts[0][1]);
         for (const auto& p : pts) cairo_line_to(cr, w / 2 + p[0], h / 2 + p[1]);
         cairo_close_path(cr);
         inked(cr, 2);
         for (const auto& p : pts) node(cr, w / 2 + p[0], h / 2 + p[1]);
       }},
      {"BezierShapeTool.png", 50, 36,
       [](cairo_t* cr, double w, double h) {
         const double x0 = w / 2 - 14, y0 = h / 2 + 8, x1 = w / 2 + 14, y1 = h / 2 + 8;
         cairo_move_to(cr, x0, y0);
         // The control points lie at (4, -22) and (-4, -22) from the two ends. The handle lines
         // and their round knobs below repeat these offsets, so a change here has to be made there
         // too.
         cairo_curve_to(cr, x0 + 4, y0 - 22, x1 - 4, y1 - 22, x1, y1);
         inked(cr, 2);
         cairo_move_to(cr, x0, y0);
         cairo_line_to(cr, x0 + 4, y0 - 22);
         cairo_move_to(cr, x1, y1);
         cairo_line_to(cr, x1 - 4, y1 - 22);
         inked(cr, 1, kDim);
         node(cr, x0, y0);
         node(cr, x1, y1);
         cairo_arc(cr, x0 + 4, y0 - 22, 2, 0, 2 * M_PI);
         filled(cr, kInk);
         cairo_arc(cr, x1 - 4, y1 - 22, 2, 0, 2 * M_PI);
         filled(cr, kInk);
       }},
      {"ArbitraryShapeTool.png", 50, 36,
       [](cairo_t* cr, double w, double h) {
         const double cx = w / 2, cy = h / 2;
         cairo_move_to(cr, cx - 12, cy + 2);
         cairo_curve_to(cr, cx - 14, cy - 12, cx - 2, cy - 8, cx + 2, cy - 11);
         cairo_curve_to(cr, cx + 8, cy - 15, cx + 16, cy - 4, cx + 10, cy + 3);
         cairo_curve_to(cr, cx + 5, cy + 9, cx + 11, cy + 14, cx + 1, cy + 12);
         // The last of four curves, each starting where the one before ended. It returns to the
         // starting point, (cx - 12, cy + 2), so closing the path adds no visible side.
         cairo_curve_to(cr, cx - 6, cy + 11, cx - 10, cy + 12, cx - 12, cy + 2);
         cairo_close_path(cr);
         inked(cr, 2);
       }},
      {"ChooseDefaultShapeTool.png", 50, 36,
       [](cairo_t* cr, double w, double h) {
         const double cx = w / 2 - 4, cy = h / 2;
         // Ten points 36 degrees apart, starting at the top. Even ones lie 12 from the centre and
         // odd ones 5, which gives a star with five tips.
         for (int i = 0; i < 10; ++i) {
           const double a = -M_PI / 2 + i * M_PI / 5, r = i % 2 ? 5 : 12;
           if (i == 0) cairo_move_to(cr, cx + r * std::cos(a), cy + r * std::sin(a));
           else cairo_line_to(cr, cx + r * std::cos(a), cy + r * std::sin(a));
         }
         cairo_close_path(cr);
         inked(cr, 2);
         // A menu opens from this tool.
         filledPolygon(cr, cx, cy, {{13, 5}, {21, 5}, {17, 10}});
       }},
      {"ColorPickerTool.png", 50, 36,
       [](cairo_t* cr, double w, double h) {
         // The tool is drawn upright around the origin and turned by 45 degrees, so its tip points
         // to the bottom left. The turn isn't undone, because writePNG makes a new context for
         // each image.
         cairo_translate(cr, w / 2, h / 2);
         cairo_rotate(cr, M_PI / 4);
         cairo_rectangle(cr, -2.5, -12, 5, 16);  // the glass tube
         inked(cr, 1.5);
         cairo_rectangle(cr, -4.5, -16, 9, 5);  // the bulb's collar
         filled(cr, kInk);
         cairo_move_to(cr, -2.5, 4);
         cairo_line_to(cr, 0, 12);
         cairo_line_to(cr, 2.5, 4);
         cairo_close_path(cr);
         filled(cr, kGreen);
       }},
      {"HelpShapeTool.png", 50, 36, [](cairo_t* cr, double w, double h) { questionMark(cr, w / 2, h / 2, 11); }},
      {"ShapeTool_Keyframe_On.png", 50, 36, keyframe(&amber, kInk)},
      {"ShapeTool_Keyframe_Off.png", 50, 36, keyframe(nullptr, kInk)},
      {"ShapeTool_Keyframe_Disabled.png", 50, 36, keyframe(nullptr, RGBA{0.45, 0.45, 0.45, 0.6})},
      {"STFennickLogoSmall_Enabled.png", 50, 36, logo(kGreen)},
      {"STFennickLogoSmall_Disabled.png", 50, 36, logo(kDim)},
  };
}

// The keyframe navigator and the tracking controls: small buttons of 16 × 16 points (20 × 16 for the
// navigator's), so each strip keeps to its place in the viewer.
std::vector<Image> viewerStripImages() {
  // The state is bound when the list is built, so one function serves three images. States 0 and 1
  // have branches of their own, and any other value takes the last one.
  auto indicator = [](int state) {
    return [state](cairo_t* cr, double w, double h) {
      diamond(cr, w / 2, h / 2, 6);
      if (state == 0) {
        inked(cr, 1.5, kDim);
      } else if (state == 1) {
        filled(cr, kGreen);
      } else {
        // Interpolated: half the mark filled.
        set(cr, kShade);
        cairo_set_line_width(cr, 2);
        cairo_stroke_preserve(cr);
        cairo_save(cr);
        cairo_clip_preserve(cr);
        cairo_rectangle(cr, 0, 0, w / 2, h);
        set(cr, kAmber);
        cairo_fill(cr);
        cairo_restore(cr);
        inked(cr, 1, kAmber);
      }
    };
  };
  auto track = [](bool forward) {
    return [forward](cairo_t* cr, double w, double h) {
      // The triangle moves 1.5 towards the direction of travel to make room for the bar behind it.
      // Forward in 16 points, the bar stands at 2.5, the triangle's base at 6 and its tip at 14.5;
      // backward is the mirror image.
      triangle(cr, w / 2 + (forward ? 1.5 : -1.5), h / 2, 5, forward);
      filled(cr, kInk);
      const double x = forward ? w / 2 - 5.5 : w / 2 + 5.5;
      cairo_move_to(cr, x, h / 2 - 4);
      cairo_line_to(cr, x, h / 2 + 4);
      inked(cr, 1.5);
    };
  };
  auto apply = [](const RGBA& c) {
    return [c](cairo_t* cr, double w, double h) {
      // The small grey square stands for the shape before the transform and the skewed outline for
      // the result. Only the second takes the colour that tells enabled from disabled.
      cairo_rectangle(cr, w / 2 - 6.5, h / 2 - 1.5, 5, 5);
      inked(cr, 1, kDim);
      cairo_move_to(cr, w / 2, h / 2 - 5);
      cairo_line_to(cr, w / 2 + 6.5, h / 2 - 6);
      cairo_line_to(cr, w / 2 + 5.5, h / 2 + 5);
      cairo_line_to(cr, w / 2 + 1, h / 2 + 4);
      cairo_close_path(cr);
      inked(cr, 1.5, c);
    };
  };
  auto step = [](bool next) {
    return [next](cairo_t* cr, double w, double h) {
      // The sign mirrors the picture. For the next keyframe the diamond is centred at 10 - 3.5 =
      // 6.5 and the triangle at 15, and for the previous one at 13.5 and 5.
      const double d = next ? 1 : -1;
      diamond(cr, w / 2 - d * 3.5, h / 2, 4.5);
      filled(cr, kAmber);
      triangle(cr, w / 2 + d * 5, h / 2, 3.5, next);
      filled(cr, kInk);
    };
  };
  // Both strokes go into one path. Their dark edges are therefore drawn together before the red,
  // and no dark line cuts through the crossing.
  auto cross = [](cairo_t* cr, double cx, double cy, double r) {
    cairo_move_to(cr, cx - r, cy - r);
    cairo_line_to(cr, cx + r, cy + r);
    cairo_move_to(cr, cx + r, cy - r);
    cairo_line_to(cr, cx - r, cy + r);
    inked(cr, 1.5, kRed);
  };
  return {
      {"STTrackIndicatorNone.png", 16, 16, indicator(0)},
      {"STTrackIndicatorOk.png", 16, 16, indicator(1)},
      {"STTrackIndicatorInterpolated.png", 16, 16, indicator(2)},
      {"STTrackBackward.png", 16, 16, track(false)},
      {"STTrackForward.png", 16, 16, track(true)},
      {"STOptions.png", 16, 16,
       [](cairo_t* cr, double w, double h) {
         // Three sliders.
         for (int i = 0; i < 3; ++i) {
           // The lines lie 4 apart, at y = 4, 8 and 12. The two factors place the knobs at -3, 3
           // and 4.5 from the middle, so that the sliders look set differently.
           const double y = h / 2 - 4 + i * 4, knob = w / 2 + (i == 1 ? 3 : -3) * (i == 2 ? -1.5 : 1);
           cairo_move_to(cr, w / 2 - 6, y);
           cairo_line_to(cr, w / 2 + 6, y);
           inked(cr, 1, kDim);
           cairo_arc(cr, knob, y, 1.6, 0, 2 * M_PI);
           filled(cr, kInk);
         }
       }},
      {"STApplyTransform_Enabled.png", 16, 16, apply(kGreen)},
      {"STApplyTransform_Disabled.png", 16, 16, apply(kDim)},
      {"STHelp.png", 16, 16, [](cairo_t* cr, double w, double h) { questionMark(cr, w / 2, h / 2, 6.5); }},
      {"ShapeKeyframeController_Previous.png", 20, 16, step(false)},
      {"ShapeKeyframeController_Next.png", 20, 16, step(true)},
      {"ShapeKeyframeController_DeleteAtCurrentT.png", 20, 16,
       [cross](cairo_t* cr, double w, double h) {
         // The diamond sits left of the middle to leave room for the cross, which is drawn later
         // and so lies on top.
         diamond(cr, w / 2 - 3, h / 2, 5);
         filled(cr, kAmber);
         cross(cr, w / 2 + 6, h / 2 + 2, 3);
       }},
      {"ShapeKeyframeController_DeleteAll.png", 20, 16,
       [cross](cairo_t* cr, double w, double h) {
         // Centres at x = 4, 8 and 12 with a half width of 3.5 plus the dark edge, so each diamond
         // slightly overlaps the one before and they read as a row.
         for (double dx : {-6.0, -2.0, 2.0}) {
           diamond(cr, w / 2 + dx, h / 2, 3.5);
           filled(cr, kAmber);
         }
         cross(cr, w / 2 + 6, h / 2 + 3, 2.5);
       }},
  };
}

// The grading adjustments' icons (32 × 32, shown in the new-adjustment menu), the chart template's
// handle and the grading alert's picture.
std::vector<Image> gradingImages() {
  // Puts the tile behind an icon's own drawing. The body is captured by value, since the returned
  // function outlives this call.
  auto icon = [](Draw body) {
    return [body](cairo_t* cr, double w, double h) {
      tile(cr, w, h);
      body(cr, w, h);
    };
  };
  auto wheels = [](cairo_t* cr, double w, double h, int n, double r) {
    for (int i = 0; i < n; ++i) {
      // The width is divided into n equal cells with a wheel in the middle of each. Three wheels
      // over 32 points are centred at 5.33, 16 and 26.67, and a radius of 4.3 keeps them apart.
      const double cx = w * (i + 0.5) / n;
      hueWheel(cr, cx, h / 2, r);
      // The wheel's own drawing has cleared the path, so the circle is added again for its thin
      // dark rim.
      cairo_arc(cr, cx, h / 2, r, 0, 2 * M_PI);
      cairo_set_source_rgba(cr, 0, 0, 0, 0.7);
      cairo_set_line_width(cr, 0.8);
      cairo_stroke(cr);
    }
  };
  return {
      {"CGRRGBCurvesIcon.png", 32, 32, icon([](cairo_t* cr, double w, double h) {
         // Three tone curves, one bowed up, one straight, one bowed down.
         const RGBA colours[] = {kRed, kGreen, kBlue};
         for (int i = 0; i < 3; ++i) {
           // The bow is 0.22, 0 and -0.22 for the three curves. It shifts both control points up
           // and to the left, not at all, or down and to the right; with 0 they lie on the
           // diagonal and the curve is a straight line.
           const double b = 0.22 * (1 - i);
           cairo_move_to(cr, w * 0.2, h * 0.8);
           cairo_curve_to(cr, w * (0.4 - b), h * (0.6 - b), w * (0.6 - b), h * (0.4 - b), w * 0.8, h * 0.2);
           set(cr, colours[i]);
           cairo_set_line_width(cr, w / 16);
           cairo_stroke(cr);
         }
       })},
      {"CGRLabCurvesIcon.png", 32, 32, icon([](cairo_t* cr, double w, double h) {
         // The gradient spans the same x range as the strip it fills, so both end colours show
         // completely.
         auto* g = cairo_pattern_create_linear(4, 0, w - 4, 0);
         cairo_pattern_add_color_stop_rgb(g, 0, 0.2, 0.75, 0.45);
         cairo_pattern_add_color_stop_rgb(g, 1, 0.85, 0.25, 0.7);
         cairo_rectangle(cr, 4, h - 9, w - 8, 4);
         cairo_set_source(cr, g);
         cairo_fill(cr);
         cairo_pattern_destroy(g);
         // The reduced height keeps the curve off the strip: it starts at 0.8 * 27.2 = 21.8, and
         // the strip begins at y = 23.
         curve(cr, w, h * 0.85, 0.45, kInk);
       })},
      {"CGRAutoWhiteBalanceIcon.png", 32, 32, icon([](cairo_t* cr, double w, double h) {
         // A small colour chart: four rows of six patches, greys at the bottom.
         const double patch[4][6][3] = {
             {{.45, .32, .26}, {.76, .59, .50}, {.37, .48, .61}, {.35, .42, .26}, {.51, .50, .69}, {.38, .74, .67}},
             {{.85, .48, .18}, {.29, .36, .65}, {.76, .33, .38}, {.36, .24, .42}, {.62, .74, .25}, {.89, .63, .18}},
             {{.20, .24, .58}, {.28, .58, .29}, {.69, .19, .22}, {.93, .78, .12}, {.73, .33, .58}, {.0, .52, .65}},
             {{.95, .95, .95}, {.78, .78, .78}, {.62, .62, .62}, {.47, .47, .47}, {.33, .33, .33}, {.2, .2, .2}}};
         for (int r = 0; r < 4; ++r)
           for (int c = 0; c < 6; ++c) {
             // Patches of 3.2 × 3.7 at steps of 3.8 × 4.3 leave gaps of 0.6, in which the tile
             // shows. The chart covers x from 5 to 27.2 and y from 8 to 24.6; these numbers suit a
             // 32-point tile and don't follow w and h.
             cairo_rectangle(cr, 5 + c * 3.8, 8 + r * 4.3, 3.2, 3.7);
             cairo_set_source_rgb(cr, patch[r][c][0], patch[r][c][1], patch[r][c][2]);
             cairo_fill(cr);
           }
         (void)w;
         (void)h;
       })},
      {"CGRLowsMidsHighsIcon.png", 32, 32, icon([](cairo_t* cr, double w, double h) {
         for (int i = 0; i < 3; ++i) {
           const double v = 0.15 + 0.4 * i;
           // The bars stand on a common base at h - 6. Their heights are 8, 14 and 20 and their
           // greys 0.15, 0.55 and 0.95, so the brighter ones are taller.
           cairo_rectangle(cr, 5 + i * 8, h - 6 - (8 + i * 6), 6, 8 + i * 6);
           cairo_set_source_rgb(cr, v, v, v);
           cairo_fill_preserve(cr);
           cairo_set_source_rgba(cr, 0, 0, 0, 0.7);
           cairo_set_line_width(cr, 0.8);
           cairo_stroke(cr);
         }
         (void)w;
       })},
      {"CGRColorLUTIcon.png", 32, 32, icon([](cairo_t* cr, double w, double h) {
         // A colour cube in isometric view.
         const double cx = w / 2, cy = h / 2 + 1, s = 10;
         // The gradient goes from a face's first corner to its third, the opposite one. The order
         // of the corners therefore decides where the colours lie, not just the outline.
         auto face = [&](double x0, double y0, double x1, double y1, double x2, double y2, double x3, double y3,
                         RGBA a, RGBA b) {
           cairo_move_to(cr, x0, y0);
           cairo_line_to(cr, x1, y1);
           cairo_line_to(cr, x2, y2);
           cairo_line_to(cr, x3, y3);
           cairo_close_path(cr);
           auto* g = cairo_pattern_create_linear(x0, y0, x2, y2);
           cairo_pattern_add_color_stop_rgb(g, 0, a.r, a.g, a.b);
           cairo_pattern_add_color_stop_rgb(g, 1, b.r, b.g, b.b);
           cairo_set_source(cr, g);
           cairo_fill(cr);
           cairo_pattern_destroy(g);
         };
         // Top, left and right faces, which meet at (cx, cy). The top one runs from white at the
         // far corner to red at that shared corner, and the right one from magenta there to black.
         face(cx, cy - s, cx + s, cy - s / 2, cx, cy, cx - s, cy - s / 2, {1, 1, 1}, {1, 0, 0});
         face(cx - s, cy - s / 2, cx, cy, cx, cy + s, cx - s, cy + s / 2, {0, 1, 0}, {0, 0, 1});
         face(cx, cy, cx + s, cy - s / 2, cx + s, cy + s / 2, cx, cy + s, {1, 0, 1}, {0, 0, 0});
       })},
      {"CGRLiftGammaGainIcon.png", 32, 32,
       icon([wheels](cairo_t* cr, double w, double h) { wheels(cr, w, h, 3, 4.3); })},
      {"CGRColorBalanceEVIcon.png", 32, 32, icon([wheels](cairo_t* cr, double w, double h) {
         // The reduced width and height shift the single wheel to the upper left, centred near
         // (9.9, 14.4). That leaves the lower right corner for the letters.
         wheels(cr, w * 0.62, h * 0.9, 1, 8);
         text(cr, "EV", w * 0.78, h * 0.72, 8, kInk);
       })},
      {"CGRReplaceColorIcon.png", 32, 32, icon([](cairo_t* cr, double w, double h) {
         // The picked colour, an arrow, and its replacement.
         cairo_rectangle(cr, 4, 5, 8, 8);
         set(cr, kRed);
         cairo_fill(cr);
         cairo_rectangle(cr, w - 12, h - 13, 8, 8);
         set(cr, kBlue);
         cairo_fill(cr);
         set(cr, kInk);
         cairo_move_to(cr, 13, 14);
         cairo_line_to(cr, 16, 15.4);
         cairo_set_line_width(cr, 1.5);
         cairo_stroke(cr);
         // The arrow's head is a filled triangle whose tip at (20, 19.5) touches the second
         // square. The coordinates are fixed for the 32-point icon.
         cairo_move_to(cr, 20, 19.5);
         cairo_line_to(cr, 14.2, 17.8);
         cairo_line_to(cr, 17.9, 13);
         cairo_close_path(cr);
         cairo_fill(cr);
       })},
      {"CGRHSLCurvesIcon.png", 32, 32, icon([](cairo_t* cr, double w, double h) {
         auto* g = cairo_pattern_create_linear(4, 0, w - 4, 0);
         const double hues[7][3] = {{1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 1, 1}, {0, 0, 1}, {1, 0, 1}, {1, 0, 0}};
         // Seven stops at steps of one sixth. Red comes first and last, so the strip shows the
         // whole hue circle.
         for (int i = 0; i < 7; ++i) cairo_pattern_add_color_stop_rgb(g, i / 6.0, hues[i][0], hues[i][1], hues[i][2]);
         cairo_rectangle(cr, 4, h - 9, w - 8, 4);
         cairo_set_source(cr, g);
         cairo_fill(cr);
         cairo_pattern_destroy(g);
         cairo_move_to(cr, 5, h * 0.5);
         cairo_curve_to(cr, w * 0.35, h * 0.2, w * 0.65, h * 0.7, w - 5, h * 0.35);
         set(cr, kInk);
         cairo_set_line_width(cr, 2);
         cairo_stroke(cr);
       })},
      {"CGRAutoWhiteBalance_XRite_ROI.png", 14, 14,
       [](cairo_t* cr, double w, double h) {
         // The template's corner handle: a ring, open in the middle so the chart's corner shows.
         cairo_arc(cr, w / 2, h / 2, 5, 0, 2 * M_PI);
         cairo_set_source_rgba(cr, 0, 0, 0, 0.9);
         // The dark ring is 3.5 wide under a white one of 1.5, which leaves 1 unit of edge on both
         // sides. Its outer radius is 5 + 1.75 = 6.75, just inside the 14-point picture.
         cairo_set_line_width(cr, 3.5);
         cairo_stroke_preserve(cr);
         cairo_set_source_rgb(cr, 1, 1, 1);
         cairo_set_line_width(cr, 1.5);
         cairo_stroke(cr);
       }},
      {"kolvane-processed-v3(1) 128.png", 117, 105,
       [](cairo_t* cr, double w, double h) {
         // Three light discs mixing to white over a dark tile: the grading product's picture.
         tile(cr, w, h);
         // From here colours add up and stop at 1. Where the three discs overlap, red is 0.9 +
         // 0.15 + 0.2 = 1.25 and the other channels 1.3, so the middle turns white. The tile has
         // to be drawn before the switch, with the normal operator.
         cairo_set_operator(cr, CAIRO_OPERATOR_ADD);
         const double r = 27, cx = w / 2, cy = h / 2 + 3;
         const RGBA discs[] = {{0.9, 0.15, 0.15}, {0.15, 0.85, 0.2}, {0.2, 0.3, 0.95}};
         for (int i = 0; i < 3; ++i) {
           // The disc centres lie 120 degrees apart on a circle of 15, starting at the top. The
           // disc radius of 27 is larger than that, so all three cover the middle.
           const double a = -M_PI / 2 + i * 2 * M_PI / 3;
           cairo_arc(cr, cx + 15 * std::cos(a), cy + 15 * std::sin(a), r, 0, 2 * M_PI);
           set(cr, discs[i]);
           cairo_fill(cr);
         }
       }},
      {"gimw_128.png", 128, 128,
       [](cairo_t* cr, double w, double h) {
         // The LUT collection picture: the LUT file icon's nested squares at twice its size.
         diagonalGradient(cr, w, h, {0.25, 0.55, 0.95, 1}, {0.98, 0.62, 0.25, 1});
         cairo_set_source_rgba(cr, 1, 1, 1, 0.85);
         cairo_set_line_width(cr, 6);
         // The line is 6 wide and centred on this rectangle, so it covers 15 to 21 from each edge.
         // The filled square inside starts at 40, and both are translucent enough for the gradient
         // to tint them.
         cairo_rectangle(cr, 18, 18, w - 36, h - 36);
         cairo_stroke(cr);
         cairo_set_source_rgba(cr, 1, 1, 1, 0.6);
         cairo_rectangle(cr, 40, 40, w - 80, h - 80);
         cairo_fill(cr);
       }},
  };
}

// Writes both documents even if the first one fails, and reports success only when both were
// written. The texts go through Pango as markup.
bool writeHelpDocuments(const fs::path& dir) {
  bool ok = writeHelpPDF(
      dir / "MaskEditorDoc.pdf", "Mask Editor",
      {"The mask editor draws the shapes of a mask over the viewer. Its tool bar sits at the top left of the "
       "viewer; drag its frame to move it.",
       "<b>Select and Edit</b> picks shapes and their points. Drag a point to move it, or drag inside a shape "
       "to move the whole shape.",
       "<b>Oval, Rectangle and Rounded Rectangle</b>, <b>Polygon</b>, <b>Bezier</b> and <b>Free-hand</b> draw "
       "new shapes. Polygon and Bezier shapes are closed by clicking their first point or by a double click.",
       "<b>Default Shapes</b> opens a menu of stored shapes to place in the frame.",
       "<b>Keyframing</b> records the shape transform and points of the selected shapes at the playhead. The "
       "keyframe navigator steps to the previous (J) and next (K) keyframe and deletes keyframes.",
       "<b>Tracker</b> switches the planar tracker on for the shapes that can follow the picture.",
       "<b>Outline Colour</b> sets the colour in which shape outlines are drawn; <b>Hide</b> collapses the "
       "editor to a single item that shows it again."});
  // The call stands before the && so that an earlier failure can't skip it; the old result only
  // joins in afterwards.
  ok = writeHelpPDF(
           dir / "STFennickTrackerHelp.pdf", "Planar Tracker",
           {"The tracker follows a planar surface of the picture from frame to frame and moves the tracked "
            "shape with it.",
            "Place the shape over a flat, textured area, then press <b>Track Forward</b> or <b>Track "
            "Backward</b>. The button between them shows the progress and stops the run.",
            "The indicator at the left shows the state of the track at the playhead: no data, tracked, or "
            "interpolated between tracked frames. Click it to delete track data.",
            "<b>Tracking Options</b> sets the motion model (translation, scale, rotation, affine or "
            "perspective), the quality and the drift compensation, and how the tracked transforms are scaled, "
            "smoothed and motion-blurred.",
            "<b>Apply Transformation</b> switches whether the tracked motion moves the shape."}) &&
       ok;
  return ok;
}

// ---- the framework's images -------------------------------------------------------------------

bool writeFrameworkImages(const fs::path& dir) {
  // "No image": a grey frame crossed out, 42 × 24 points drawn at two pixels a point.
  bool ok = writePNG(dir / "EmptyImage.png", 42, 24, 2, [](cairo_t* cr, double w, double h) {
    cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, 1.5, 1.5, w - 3, h - 3);
    cairo_move_to(cr, 1.5, h - 1.5);
    cairo_line_to(cr, w - 1.5, 1.5);
    cairo_stroke(cr);
  });
  // The stand-in for a transition's second input while the host gives none: soft diagonal bars.
  ok = writeJPEG(dir / "TransitionImageBDummy.jpg", 320, 180, [](cairo_t* cr, double w, double h) {
         diagonalGradient(cr, w, h, {0.18, 0.22, 0.34, 1}, {0.42, 0.30, 0.22, 1});
         cairo_set_source_rgba(cr, 1, 1, 1, 0.12);
         // Each bar is 20 wide, leans by the picture's height and repeats every 40. Starting at -h
         // makes the first bar meet the top edge at x = 0 to 20, so the upper left corner isn't
         // left bare.
         for (double x = -h; x < w; x += 40) {
           cairo_move_to(cr, x, h);
           cairo_line_to(cr, x + h, 0);
           cairo_line_to(cr, x + h + 20, 0);
           cairo_line_to(cr, x + 20, h);
           cairo_close_path(cr);
         }
         // The bars are collected in one path and filled together, in a single pass of the faint
         // white set above.
         cairo_fill(cr);
       }) &&
       ok;
  return ok;
}

bool writeImages(const fs::path& dir, const std::vector<Image>& images) {
  bool ok = true;
  // The image is written before the earlier result is looked at. One failure therefore doesn't
  // stop the rest, and each file that can't be written gets its own message.
  for (const Image& i : images) ok = writePNG(dir / i.file, i.w, i.h, 1, i.draw) && ok;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // Exit code 2 stands for wrong arguments, 1 for a folder or file that couldn't be written, and 0
  // for a complete set.
  if (argc != 3) {
    std::fprintf(stderr, "usage: dorvix-artwork plugin|framework <Resources folder>\n");
    return 2;
  }
  const std::string set = argv[1];
  const fs::path dir = argv[2];
  std::error_code ec;
  // A folder that already exists is no error, so the tool can run again over its earlier results.
  // With the error code passed in, a failure is reported below and not thrown.
  fs::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "dorvix-artwork: cannot make %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  bool ok = false;
  if (set == "plugin") {
    ok = writeImages(dir, toolBarImages());
    // As in writeImages, the call comes first, so a failure in one group still lets the later
    // groups be written while the final result stays false.
    ok = writeImages(dir, viewerStripImages()) && ok;
    ok = writeImages(dir, gradingImages()) && ok;
    ok = writeHelpDocuments(dir) && ok;
  } else if (set == "framework") {
    ok = writeFrameworkImages(dir);
  } else {
    std::fprintf(stderr, "dorvix-artwork: unknown set %s\n", set.c_str());
    return 2;
  }
  return ok ? 0 : 1;
}
