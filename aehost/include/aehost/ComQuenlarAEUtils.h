// Shared class operations of the framework: version numbers, folders, text forms of points and
// rectangles, and host frames as images.
#pragma once

#include "aesdk/AE_Effect.h"
#include "composer/QCComposition.h"
#include "coreimage/CoreImage.h"
#include "foundation/bundle.h"
#include "foundation/geometry.h"

#include <memory>
#include <optional>
#include <string>

class ComQuenlarAEUtils {
 public:
  static const char* appearance() { return "NSAppearanceNameVibrantDark"; }
  static long bundleVersion(const std::shared_ptr<fnd::Bundle>& bundle);
  // The framework's own bundle, whose Resources hold its images: the bundle of the loaded framework,
  // or, for the framework's code linked into a program, the bundle registered for the class
  // "ComQuenlarAEEffect" (the main bundle when none is).
  static std::shared_ptr<fnd::Bundle> frameworkBundle();
  // "a[.b[.c]]" → a·10000 + b·100 + c; any other number of parts gives 0.
  static long versionStringToNumber(const std::string& text);
  static std::string hostVersionString();
  // The first Application Support folder of the domain; empty when there is none.
  static std::string appSupportFolderInDomain(unsigned domainMask);
  static std::string stringFromPoint(const fnd::Point& p);  // "%f#%f"
  static fnd::Point pointFromString(const std::string& text);
  static std::string stringFromRect(const fnd::Rect& r);  // "%f#%f#%f#%f"
  static fnd::Rect rectFromString(const std::string& text);
  // The frame's w × h pixels from the bounds' origin as an image in generic RGB (16-bit channels
  // 0..32768 spread over 0..65535), scaled by `scale` about the origin when it is not (1, 1). Null,
  // with a log line, for a region outside the frame, an unknown depth or no memory.
  static CIImageRef createCIImage(const PF_LayerDef* frame, int bitDepth, const fnd::Rect& bounds,
                                  const fnd::Size& scale);
  // The image as float pixels for a composition input, encoded as generic RGB like the frame it came from.
  static std::shared_ptr<qc::QCImage> compositionImage(const CIImageRef& image);
};
