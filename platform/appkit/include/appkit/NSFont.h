// Fonts through Pango and fontconfig. Families resolve through the system's fontconfig set plus the
// aliases shipped with this library (Helvetica and Arial → Liberation Sans, Geneva, Lucida Grande and
// Apple Symbols → DejaVu Sans …). The system font is Helvetica (Liberation Sans); the bold system font
// its bold face. A family neither installed nor aliased gives no font (null) and a logged message;
// font sizes are points at 72 per inch, so one point is one unit of a view.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "appkit/NSColor.h"
#include "appkit/NSGeometry.h"

typedef struct _PangoFontDescription PangoFontDescription;

enum NSControlSize : NSUInteger {
  NSControlSizeRegular = 0,
  NSControlSizeSmall = 1,
  NSControlSizeMini = 2,
  NSControlSizeLarge = 3,
};
enum NSFontTraitMask : NSUInteger {
  NSItalicFontMask = 0x00000001,
  NSBoldFontMask = 0x00000002,
  NSUnboldFontMask = 0x00000004,
  NSUnitalicFontMask = 0x01000000,
};
enum NSTextAlignment : NSInteger {
  NSTextAlignmentLeft = 0,
  NSTextAlignmentCenter = 1,
  NSTextAlignmentRight = 2,
  NSTextAlignmentJustified = 3,
  NSTextAlignmentNatural = 4,
};
enum NSLineBreakMode : NSUInteger {
  NSLineBreakByWordWrapping = 0,
  NSLineBreakByCharWrapping = 1,
  NSLineBreakByClipping = 2,
  NSLineBreakByTruncatingHead = 3,
  NSLineBreakByTruncatingTail = 4,
  NSLineBreakByTruncatingMiddle = 5,
};

class APPKIT_EXPORT NSFont : public NSObject {
 public:
  using Ref = std::shared_ptr<NSFont>;
  // "Family", "Family-Bold", "Family-Italic", "Family-BoldItalic" (PostScript-like names).
  static Ref fontWithName(const std::string& name, double size);
  static Ref systemFontOfSize(double size);
  static Ref boldSystemFontOfSize(double size);
  static Ref labelFontOfSize(double size);
  static Ref menuFontOfSize(double size);  // 0: the standard 13
  static Ref controlContentFontOfSize(double size);
  static Ref userFixedPitchFontOfSize(double size);
  static double systemFontSize() { return 13; }
  static double smallSystemFontSize() { return 11; }
  static double labelFontSize() { return 10; }
  // 13, 11, 9 for regular, small, mini.
  static double systemFontSizeForControlSize(NSControlSize size);
  // The last font lookup's failure ("" when it found the font).
  static std::string lastError();

  const std::string& fontName() const { return name_; }
  const std::string& familyName() const { return family_; }
  // The family fontconfig resolved the request to ("Liberation Sans" for Helvetica).
  const std::string& resolvedFamilyName() const { return resolved_; }
  double pointSize() const { return size_; }
  NSFontTraitMask traits() const { return traits_; }
  double ascender() const;
  double descender() const;  // negative
  double leading() const;
  double capHeight() const;
  double xHeight() const;
  double defaultLineHeight() const;  // ascender - descender + leading
  PangoFontDescription* pangoDescription() const { return desc_; }
  std::string className() const override { return "NSFont"; }
  bool isEqual(const fnd::Object& other) const override;

  NSFont(std::string name, std::string family, std::string resolved, double size, NSFontTraitMask traits);
  ~NSFont() override;

 private:
  void loadMetrics() const;
  std::string name_, family_, resolved_;
  double size_;
  NSFontTraitMask traits_;
  PangoFontDescription* desc_;
  mutable bool metricsLoaded_ = false;
  mutable double ascender_ = 0, descender_ = 0, capHeight_ = 0, xHeight_ = 0;
};

class APPKIT_EXPORT NSFontManager : public NSObject {
 public:
  static NSFontManager& sharedFontManager();
  // Installed families and the aliases above, sorted.
  std::vector<std::string> availableFontFamilies() const;
  // Each member as [PostScript-like name, face name, weight (5 regular, 9 bold), traits].
  std::vector<fnd::Array> availableMembersOfFontFamily(const std::string& family) const;
  NSFont::Ref convertFont(const NSFont::Ref& font, NSFontTraitMask trait) const;
  NSFont::Ref convertFontToSize(const NSFont::Ref& font, double size) const;
};

// String attributes for measuring and drawing.
struct NSStringAttributes {
  NSFont::Ref font;                      // null: the system font at 12 points
  std::shared_ptr<NSColor> foregroundColor;  // null: black
  std::shared_ptr<NSColor> backgroundColor;  // null: none
  NSTextAlignment alignment = NSTextAlignmentLeft;
  NSLineBreakMode lineBreakMode = NSLineBreakByWordWrapping;
};

// Measuring and drawing strings (UTF-8). A point is the bottom-left of the text's box in an unflipped
// view and its top-left in a flipped one; drawInRect wraps to the rectangle's width and clips to it.
APPKIT_EXPORT NSSize NSStringSize(const std::string& s, const NSStringAttributes& attrs);
APPKIT_EXPORT void NSStringDrawAtPoint(const std::string& s, NSPoint p, const NSStringAttributes& attrs);
APPKIT_EXPORT void NSStringDrawInRect(const std::string& s, const NSRect& r, const NSStringAttributes& attrs);
// The height drawInRect needs at width.
APPKIT_EXPORT NSSize NSStringBoundingSize(const std::string& s, double width, const NSStringAttributes& attrs);
