// Writes the paint editor's bundle resources into the folder given: the module icon, the eyedropper
// cursor, the single-frame switch images (PNG), the outline handles (PDF, vector) and the default
// brush library (the brush store's own archive). Run by the build into the plug-in bundle.
#include <cairo-pdf.h>
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "foundation/property_list.h"
#include "paint/DBXArchiver.h"
#include "paint/DBXBrush.h"
#include "paint/DBXBrushManager.h"

namespace {

bool writePNG(const std::filesystem::path& path, int w, int h, void (*draw)(cairo_t*)) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    draw(cr);
    cairo_destroy(cr);
    const bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(s);
    return ok;
}

bool writePDF(const std::filesystem::path& path, double w, double h, void (*draw)(cairo_t*)) {
    cairo_surface_t* s = cairo_pdf_surface_create(path.c_str(), w, h);
    cairo_t* cr = cairo_create(s);
    draw(cr);
    cairo_show_page(cr);
    cairo_destroy(cr);
    cairo_surface_finish(s);
    const bool ok = cairo_surface_status(s) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(s);
    return ok;
}

// A white brush stroke curling round a dab: the module's mark on the dark editor.
void logo(cairo_t* cr) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_width(cr, 4);
    cairo_arc(cr, 16, 16, 11, 0.35 * M_PI, 2.15 * M_PI);
    cairo_stroke(cr);
    cairo_arc(cr, 16, 16, 5, 0, 2 * M_PI);
    cairo_fill(cr);
}

// A pipette whose tip is the cursor's hot spot (5, 26), its bulb at the top right.
void eyeDropper(cairo_t* cr) {
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_move_to(cr, 5, 26);
    cairo_line_to(cr, 20, 11);
    cairo_set_line_width(cr, 5);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_stroke_preserve(cr);
    cairo_set_line_width(cr, 2.5);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_stroke(cr);
    cairo_arc(cr, 23, 8, 5, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0.35, 0.35, 0.35);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
}

// A film strip of three frames; the single-frame image fills the middle frame in orange.
void filmStrip(cairo_t* cr, bool single) {
    cairo_set_line_width(cr, 1.5);
    for (int i = 0; i < 3; ++i) {
        cairo_rectangle(cr, 1.75 + i * 7, 5.75, 6, 8.5);
        if (single && i == 1) {
            cairo_set_source_rgb(cr, 1, 0.6, 0);
            cairo_fill_preserve(cr);
        }
        // Dark on the light button face; the frames left out are greyed in the single-frame image.
        const double grey = single && i != 1 ? 0.55 : 0.2;
        cairo_set_source_rgb(cr, grey, grey, grey);
        cairo_stroke(cr);
    }
}
void fullClip(cairo_t* cr) { filmStrip(cr, false); }
void singleFrame(cairo_t* cr) { filmStrip(cr, true); }

// A white square with a dark rim (corners and the rotation handle).
void boundsHandle(cairo_t* cr) {
    cairo_rectangle(cr, 0.5, 0.5, 8, 8);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
}

// A dark disc with a light ring and a dark centre (the anchor).
void anchorHandle(cairo_t* cr) {
    cairo_arc(cr, 5.5, 5.5, 5.5, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_fill(cr);
    cairo_arc(cr, 5.5, 5.5, 4, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill(cr);
    cairo_arc(cr, 5.5, 5.5, 1.5, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_fill(cr);
}

DBXBrushBrowserItemPtr entry(double size, double softness, const std::string& title) {
    auto b = ComQuenlarFxDBXRadialGradientBrush::getDefault();
    b->setSize(size);
    b->setSoftness(softness);
    return ComQuenlarFxDBXBrushBrowserItem::initWithBrush(b, title);
}

fnd::Value list(std::initializer_list<DBXBrushBrowserItemPtr> entries) {
    fnd::Array a;
    for (const auto& e : entries) a.push_back(fnd::Value(std::static_pointer_cast<fnd::Object>(e)));
    return fnd::Value(std::move(a));
}

// Laid out as the library stores itself, so a first start reads it like stored preferences.
bool writeBrushes(const std::filesystem::path& path) {
    auto current = ComQuenlarFxDBXRadialGradientBrush::getDefault();
    current->setSize(24);
    current->setSoftness(0.5);
    fnd::Dictionary categories{
        {kDBXDefaultBrushCategory, list({entry(8, 0.1, "Fine Hard"), entry(24, 0.5, "Medium"), entry(40, 0.9, "Soft Round")})},
        {"Large", list({entry(80, 0.7, "Wash"), entry(100, 1.0, "Haze")})},
    };
    fnd::Dictionary d{{"version", fnd::Value(1)},
                      {"brushCategories", fnd::Value(std::move(categories))},
                      {"currentBrushCategory", fnd::Value(std::string(kDBXDefaultBrushCategory))},
                      {"currentBrush", fnd::Value(std::static_pointer_cast<fnd::Object>(current))}};
    auto archiver = ComQuenlarFxDBXArchiver::archiverWithNodes(d);
    return archiver && fnd::writeFileAtomically(path.string(), archiver->archiveData());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <resources folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    bool ok = writePNG(dir / "DBX_Logo_White.png", 32, 32, logo);
    ok = writePNG(dir / "DBX_Cursor_EyeDropper.png", 32, 32, eyeDropper) && ok;
    ok = writePNG(dir / "DBX_Tool_ApplyFullClipOption.png", 24, 20, fullClip) && ok;
    ok = writePNG(dir / "DBX_Tool_ApplySingleFrameOption.png", 24, 20, singleFrame) && ok;
    ok = writePDF(dir / "DBXOutlineBoundsHandle.pdf", 9, 9, boundsHandle) && ok;
    ok = writePDF(dir / "DBXAnchorHandle.pdf", 11, 11, anchorHandle) && ok;
    ok = writeBrushes(dir / "Daubly_Default_Brushes") && ok;
    if (!ok) std::fprintf(stderr, "could not write the paint resources into %s\n", dir.c_str());
    return ok ? 0 : 1;
}
