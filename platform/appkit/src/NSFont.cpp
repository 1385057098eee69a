/*
 * Turns font names into installed families, measures fonts and strings, and draws text, with
 * fontconfig doing the matching and Pango over cairo the layout. A name is split into family and
 * style, resolved through one process-wide font system, and kept in an NSFont as a Pango
 * description. The string functions build a temporary layout from that description, then measure
 * or draw it. They share a single Pango context, so work on it runs under one recursive mutex.
 */
#include "appkit/NSFont.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include "Internal.h"
#include "appkit/NSGraphicsContext.h"

namespace {

// Recursive because the string functions hold it while makeLayout may ask for the system font, and
// fontWithName locks it again on the same thread. A plain mutex would deadlock there.
std::recursive_mutex gPangoMutex;
// Kept per thread, so a failed lookup on one thread doesn't overwrite the message another is about
// to read.
thread_local std::string tLastError;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// The fontconfig setup, Pango font map and context shared by the fonts and layouts here. Use it
// with gPangoMutex held, since drawing changes the context.
struct FontSystem {
  FcConfig* config = nullptr;
  PangoFontMap* fontMap = nullptr;
  PangoContext* context = nullptr;
  std::set<std::string> aliases;  // lower-case families bound by the shipped file

  FontSystem() {
    config = FcInitLoadConfigAndFonts();
    std::ifstream in(APPKIT_FONTS_CONF);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string xml = ss.str();
    if (!xml.empty()) {
      // Adds the shipped rules on top of the system configuration, so resolve() sees both.
      FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(xml.c_str()), FcTrue);
      // Captures only a family that directly follows an opening alias tag, which is the name being
      // bound. Families nested deeper, such as the preferred substitutes, don't match.
      static const std::regex re("<alias[^>]*>\\s*<family>([^<]+)</family>");
      for (auto it = std::sregex_iterator(xml.begin(), xml.end(), re); it != std::sregex_iterator(); ++it)
        aliases.insert(lower((*it)[1].str()));
    } else {
      appkit_internal::logMessage(std::string("NSFont: font aliases not found at ") + APPKIT_FONTS_CONF);
    }
    // Generic names are accepted even when the alias file is missing; otherwise resolve() would
    // reject them, because the family found has another name.
    for (const char* g : {"sans-serif", "serif", "monospace", "sans", "system-ui"}) aliases.insert(g);
    fontMap = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(fontMap), config);
    // At 72 dots per inch one point equals one unit, so sizes in points need no further scaling.
    pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(fontMap), 72);
    context = pango_font_map_create_context(fontMap);
    cairo_font_options_t* opts = cairo_font_options_create();
    // Hinting would round metrics and outlines to whole pixels, and text widths would then no
    // longer grow evenly with the size.
    cairo_font_options_set_hint_metrics(opts, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(opts, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(context, opts);
    // Unrounded positions: widths scale with the size, as the platform's do.
    pango_context_set_round_glyph_positions(context, FALSE);
    cairo_font_options_destroy(opts);
  }

  // The installed family a request resolves to, or "" when it is neither installed nor aliased.
  std::string resolve(const std::string& family) {
    FcPattern* pat = FcPatternCreate();
    FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    // Substitution must run before the match, since it is what applies the alias rules to the
    // pattern.
    FcConfigSubstitute(config, pat, FcMatchPattern);
    FcDefaultSubstitute(pat);
    FcResult res;
    FcPattern* match = FcFontMatch(config, pat, &res);
    std::string resolved;
    if (match) {
      FcChar8* fam = nullptr;
      // The string belongs to the match pattern, so it is copied into resolved before the pattern
      // is destroyed.
      if (FcPatternGetString(match, FC_FAMILY, 0, &fam) == FcResultMatch) resolved = reinterpret_cast<char*>(fam);
      FcPatternDestroy(match);
    }
    FcPatternDestroy(pat);
    if (resolved.empty()) return "";
    // Fontconfig offers its nearest font even for an unknown name. The answer therefore counts
    // only if it is the requested family, ignoring case, or the request is a known alias;
    // otherwise the fallback would pass for the font asked for.
    if (lower(resolved) == lower(family) || aliases.count(lower(family))) return resolved;
    return "";
  }
};

FontSystem& fonts() {
  static FontSystem* f = new FontSystem();  // lives for the process: Pango objects outlive statics
  return *f;
}

// Builds a layout that the caller must release with g_object_unref. A width of zero or less means
// no wrapping and no truncation. Callers hold gPangoMutex.
PangoLayout* makeLayout(const std::string& s, const NSStringAttributes& a, double width) {
  NSFont::Ref font = a.font ? a.font : NSFont::systemFontOfSize(12);
  PangoLayout* layout = pango_layout_new(fonts().context);
  pango_layout_set_text(layout, s.c_str(), int(s.size()));
  // The system font lookup can itself fail, in which case the layout keeps Pango's default font.
  if (font) pango_layout_set_font_description(layout, font->pangoDescription());
  if (width > 0) {
    // Pango counts in units of 1/1024 point, so a width of 100 is passed as 102400.
    pango_layout_set_width(layout, int(width * PANGO_SCALE));
    pango_layout_set_wrap(layout, a.lineBreakMode == NSLineBreakByCharWrapping ? PANGO_WRAP_CHAR : PANGO_WRAP_WORD);
    // Ellipsizing needs a width to cut against, which is why the truncating modes are handled only
    // inside this branch.
    if (a.lineBreakMode == NSLineBreakByTruncatingTail) pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    if (a.lineBreakMode == NSLineBreakByTruncatingMiddle) pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_MIDDLE);
    if (a.lineBreakMode == NSLineBreakByTruncatingHead) pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_START);
  }
  switch (a.alignment) {
    case NSTextAlignmentCenter: pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER); break;
    case NSTextAlignmentRight: pango_layout_set_alignment(layout, PANGO_ALIGN_RIGHT); break;
    case NSTextAlignmentJustified: pango_layout_set_justify(layout, TRUE); break;
    default: break;
  }
  return layout;
}

NSSize layoutSize(PangoLayout* layout) {
  PangoRectangle logical;
  // Takes the logical rectangle, which covers advances and line height, rather than the ink.
  // Spaces therefore count towards the size.
  pango_layout_get_extents(layout, nullptr, &logical);
  return {double(logical.width) / PANGO_SCALE, double(logical.height) / PANGO_SCALE};
}

void drawLayout(PangoLayout* layout, const NSRect& box, const NSStringAttributes& a) {
  NSGraphicsContext* ctx = NSGraphicsContext::currentContext();
  if (!ctx) return;
  cairo_t* cr = ctx->cairoContext();
  // The callback draws in coordinates local to the box, with (0, 0) as its starting corner.
  appkit_internal::drawTopDown(cr, box, ctx->isFlipped(), [&] {
    // The background is filled first so the text lands on top of it.
    if (a.backgroundColor) {
      double v[4];
      a.backgroundColor->getSRGB(v);
      cairo_set_source_rgba(cr, v[0], v[1], v[2], v[3]);
      cairo_rectangle(cr, 0, 0, box.width(), box.height());
      cairo_fill(cr);
    }
    // Opaque black applies when no foreground colour is given.
    double v[4] = {0, 0, 0, 1};
    if (a.foregroundColor) a.foregroundColor->getSRGB(v);
    cairo_set_source_rgba(cr, v[0], v[1], v[2], v[3]);
    // Brings the shared context in line with this cairo target and its transform. The layout was
    // made earlier, so it must then be told to drop what it had computed for the old state.
    pango_cairo_update_context(cr, fonts().context);
    pango_layout_context_changed(layout);
    cairo_move_to(cr, 0, 0);
    pango_cairo_show_layout(cr, layout);
  });
}

}  // namespace

NSFont::NSFont(std::string name, std::string family, std::string resolved, double size, NSFontTraitMask traits)
    : name_(std::move(name)), family_(std::move(family)), resolved_(std::move(resolved)), size_(size), traits_(traits) {
  desc_ = pango_font_description_new();
  pango_font_description_set_family(desc_, resolved_.c_str());
  // An absolute size is not scaled by the font map's resolution. Size 12 is stored as 12288 Pango
  // units.
  pango_font_description_set_absolute_size(desc_, size_ * PANGO_SCALE);
  pango_font_description_set_weight(desc_, (traits_ & NSBoldFontMask) ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(desc_, (traits_ & NSItalicFontMask) ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
}
NSFont::~NSFont() { pango_font_description_free(desc_); }

// Splits a name such as "Helvetica-BoldOblique" into the family "Helvetica" and the bold and
// italic traits, then resolves the family. Returns null with lastError() set if the name is empty
// or the family is unknown; a successful call leaves lastError() empty.
NSFont::Ref NSFont::fontWithName(const std::string& name, double size) {
  std::lock_guard lock(gPangoMutex);
  tLastError.clear();
  if (name.empty()) {
    tLastError = "no font name given";
    return nullptr;
  }
  // Written as a negation so that NaN also falls back to 12, along with zero and negative sizes.
  if (!(size > 0)) size = 12;
  std::string family = name;
  NSFontTraitMask traits = NSFontTraitMask(0);
  // Only the last dash can start a style, and a dash in first position doesn't count.
  const auto dash = name.rfind('-');
  if (dash != std::string::npos && dash > 0) {
    const std::string face = lower(name.substr(dash + 1));
    static const std::map<std::string, unsigned> faces{
        {"bold", NSBoldFontMask},         {"italic", NSItalicFontMask},
        {"oblique", NSItalicFontMask},    {"bolditalic", NSBoldFontMask | NSItalicFontMask},
        {"boldoblique", NSBoldFontMask | NSItalicFontMask}, {"regular", 0u}, {"roman", 0u}, {"medium", 0u}};
    auto it = faces.find(face);
    // An unknown ending stays part of the family, so a family name that contains a dash can still
    // be looked up whole.
    if (it != faces.end()) {
      family = name.substr(0, dash);
      traits = NSFontTraitMask(it->second);
    }
  }
  const std::string resolved = fonts().resolve(family);
  if (resolved.empty()) {
    tLastError = "no font named \"" + name + "\" is installed or aliased";
    appkit_internal::logMessage("NSFont: " + tLastError);
    return nullptr;
  }
  return std::make_shared<NSFont>(name, family, resolved, size, traits);
}
std::string NSFont::lastError() { return tLastError; }
// Depends on "Helvetica" being installed or aliased; the result is null otherwise.
NSFont::Ref NSFont::systemFontOfSize(double size) { return fontWithName("Helvetica", size > 0 ? size : systemFontSize()); }
NSFont::Ref NSFont::boldSystemFontOfSize(double size) {
  return fontWithName("Helvetica-Bold", size > 0 ? size : systemFontSize());
}
NSFont::Ref NSFont::labelFontOfSize(double size) { return systemFontOfSize(size > 0 ? size : labelFontSize()); }
NSFont::Ref NSFont::menuFontOfSize(double size) { return systemFontOfSize(size > 0 ? size : 13); }
NSFont::Ref NSFont::controlContentFontOfSize(double size) { return systemFontOfSize(size > 0 ? size : 13); }
NSFont::Ref NSFont::userFixedPitchFontOfSize(double size) { return fontWithName("Menlo", size > 0 ? size : 11); }
double NSFont::systemFontSizeForControlSize(NSControlSize s) {
  return s == NSControlSizeSmall ? 11 : s == NSControlSizeMini ? 9 : 13;
}

// Measures the font on first use and keeps the values. The flag is checked under the lock, so
// threads that arrive together measure only once.
void NSFont::loadMetrics() const {
  std::lock_guard lock(gPangoMutex);
  if (metricsLoaded_) return;
  PangoFont* f = pango_font_map_load_font(fonts().fontMap, fonts().context, desc_);
  if (f) {
    PangoFontMetrics* m = pango_font_get_metrics(f, nullptr);
    ascender_ = double(pango_font_metrics_get_ascent(m)) / PANGO_SCALE;
    // Pango gives the descent as a positive distance. It is stored negative, as a position below
    // the baseline.
    descender_ = -double(pango_font_metrics_get_descent(m)) / PANGO_SCALE;
    pango_font_metrics_unref(m);
    g_object_unref(f);
  }
  // Measures the height of the drawn shape itself, not the line, so "H" gives the cap height and
  // "x" the x-height.
  auto ink = [&](const char* text) {
    PangoLayout* l = pango_layout_new(fonts().context);
    pango_layout_set_font_description(l, desc_);
    pango_layout_set_text(l, text, -1);
    PangoRectangle r;
    pango_layout_get_extents(l, &r, nullptr);
    g_object_unref(l);
    return double(r.height) / PANGO_SCALE;
  };
  capHeight_ = ink("H");
  xHeight_ = ink("x");
  metricsLoaded_ = true;
}
// The comma operator makes sure the metrics are loaded before the field is read.
double NSFont::ascender() const { return loadMetrics(), ascender_; }
double NSFont::descender() const { return loadMetrics(), descender_; }
double NSFont::leading() const { return 0; }
double NSFont::capHeight() const { return loadMetrics(), capHeight_; }
double NSFont::xHeight() const { return loadMetrics(), xHeight_; }
// Subtracting the negative descender adds it: an ascender of 9 and a descender of -3 give 12.
double NSFont::defaultLineHeight() const { return ascender() - descender() + leading(); }
bool NSFont::isEqual(const fnd::Object& other) const {
  auto* o = dynamic_cast<const NSFont*>(&other);
  // Compares the resolved family, not the requested name, so two aliases of one installed family
  // are equal at the same size and traits.
  return o && o->resolved_ == resolved_ && o->size_ == size_ && o->traits_ == traits_;
}

NSFontManager& NSFontManager::sharedFontManager() {
  static NSFontManager m;
  return m;
}
std::vector<std::string> NSFontManager::availableFontFamilies() const {
  std::lock_guard lock(gPangoMutex);
  std::set<std::string> out;
  PangoFontFamily** families = nullptr;
  int n = 0;
  pango_font_map_list_families(fonts().fontMap, &families, &n);
  for (int i = 0; i < n; ++i) out.insert(pango_font_family_get_name(families[i]));
  // Only the array is freed; the family objects remain the font map's.
  g_free(families);
  // The file is read again because FontSystem keeps its aliases in lower case, while this list
  // shows them as written. The set sorts the names and drops exact duplicates.
  std::ifstream in(APPKIT_FONTS_CONF);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string xml = ss.str();
  static const std::regex re("<alias[^>]*>\\s*<family>([^<]+)</family>");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), re); it != std::sregex_iterator(); ++it)
    out.insert((*it)[1].str());
  return {out.begin(), out.end()};
}
std::vector<fnd::Array> NSFontManager::availableMembersOfFontFamily(const std::string& family) const {
  std::vector<fnd::Array> out;
  // The immediately called lambda holds the lock just for the lookup; it is taken again below for
  // the listing.
  const std::string resolved = [&] {
    std::lock_guard lock(gPangoMutex);
    return fonts().resolve(family);
  }();
  if (resolved.empty()) return out;
  std::lock_guard lock(gPangoMutex);
  PangoFontFamily** families = nullptr;
  int n = 0;
  pango_font_map_list_families(fonts().fontMap, &families, &n);
  for (int i = 0; i < n; ++i) {
    if (lower(pango_font_family_get_name(families[i])) != lower(resolved)) continue;
    PangoFontFace** faces = nullptr;
    int nf = 0;
    pango_font_family_list_faces(families[i], &faces, &nf);
    for (int k = 0; k < nf; ++k) {
      PangoFontDescription* d = pango_font_face_describe(faces[k]);
      const bool bold = pango_font_description_get_weight(d) >= PANGO_WEIGHT_BOLD;
      const bool italic = pango_font_description_get_style(d) != PANGO_STYLE_NORMAL;
      pango_font_description_free(d);
      const std::string face = pango_font_face_get_face_name(faces[k]);
      // The name is built on the requested family, not the resolved one, so an alias stays an
      // alias. A bold italic face of "Helvetica" becomes "Helvetica-BoldItalic", which
      // fontWithName can split again.
      std::string ps = family;
      if (bold || italic) ps += std::string("-") + (bold ? "Bold" : "") + (italic ? "Italic" : "");
      // Each entry holds the full name, the face name, 9 for bold or 5 otherwise, and the trait
      // bits.
      out.push_back(fnd::array({ps, face, bold ? 9 : 5, int((bold ? unsigned(NSBoldFontMask) : 0u) | (italic ? unsigned(NSItalicFontMask) : 0u))}));
    }
    g_free(faces);
  }
  g_free(families);
  return out;
}
// Works out the new traits, rebuilds a name from the family and looks it up again. Adding italic
// to "Helvetica-Bold" asks for "Helvetica-BoldItalic". Null comes back for a null font or a failed
// lookup.
NSFont::Ref NSFontManager::convertFont(const NSFont::Ref& font, NSFontTraitMask trait) const {
  if (!font) return nullptr;
  unsigned t = font->traits();
  if (trait & NSBoldFontMask) t |= NSBoldFontMask;
  // Removal is applied after adding, so a request with both bits ends up without the trait.
  if (trait & NSUnboldFontMask) t &= ~unsigned(NSBoldFontMask);
  if (trait & NSItalicFontMask) t |= NSItalicFontMask;
  if (trait & NSUnitalicFontMask) t &= ~unsigned(NSItalicFontMask);
  std::string name = font->familyName();
  if (t & (NSBoldFontMask | NSItalicFontMask))
    name += std::string("-") + ((t & NSBoldFontMask) ? "Bold" : "") + ((t & NSItalicFontMask) ? "Italic" : "");
  return NSFont::fontWithName(name, font->pointSize());
}
NSFont::Ref NSFontManager::convertFontToSize(const NSFont::Ref& font, double size) const {
  return font ? NSFont::fontWithName(font->fontName(), size) : nullptr;
}

NSSize NSStringSize(const std::string& s, const NSStringAttributes& a) {
  std::lock_guard lock(gPangoMutex);
  PangoLayout* l = makeLayout(s, a, 0);
  const NSSize sz = layoutSize(l);
  g_object_unref(l);
  return sz;
}
NSSize NSStringBoundingSize(const std::string& s, double width, const NSStringAttributes& a) {
  std::lock_guard lock(gPangoMutex);
  PangoLayout* l = makeLayout(s, a, width);
  const NSSize sz = layoutSize(l);
  g_object_unref(l);
  return sz;
}
void NSStringDrawAtPoint(const std::string& s, NSPoint p, const NSStringAttributes& a) {
  std::lock_guard lock(gPangoMutex);
  PangoLayout* l = makeLayout(s, a, 0);
  // The layout is measured first so that the box, and any background, fits the text exactly.
  const NSSize sz = layoutSize(l);
  drawLayout(l, {p, sz}, a);
  g_object_unref(l);
}
void NSStringDrawInRect(const std::string& s, const NSRect& r, const NSStringAttributes& a) {
  NSGraphicsContext* ctx = NSGraphicsContext::currentContext();
  // Leaves before the lock and the layout are taken, so there is nothing to release on this path.
  if (!ctx || r.isEmpty()) return;
  std::lock_guard lock(gPangoMutex);
  PangoLayout* l = makeLayout(s, a, r.width());
  cairo_t* cr = ctx->cairoContext();
  // The clip cuts off lines that run past the rectangle, and the save and restore pair keeps it
  // from affecting later drawing.
  cairo_save(cr);
  cairo_rectangle(cr, r.origin.x, r.origin.y, r.size.width, r.size.height);
  cairo_clip(cr);
  drawLayout(l, r, a);
  cairo_restore(cr);
  g_object_unref(l);
}
