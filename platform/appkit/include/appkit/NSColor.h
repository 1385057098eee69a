// Colours and colour spaces, converted for real through lcms2 (relative colorimetric intent,
// double-precision transforms).
//
// The spaces:
// - sRGB: IEC 61966-2-1 (its primaries, D65 white and piecewise transfer curve).
// - generic RGB (the calibrated RGB of colours and bitmaps): primaries R (0.625, 0.340),
//   G (0.280, 0.595), B (0.155, 0.070), white D65 (0.3127, 0.3290), a pure 1.8 power curve.
// - device RGB: the same as sRGB on this machine.
// - generic grey (calibrated white): D65 grey with the 1.8 curve, so a calibrated white w converts
//   to generic RGB (w, w, w). Device grey (device white): D65 grey with the sRGB curve.
// Drawing happens in sRGB: set/setFill/setStroke convert the colour there first.
// Components are clamped to [0, 1] when a colour is made.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "appkit/NSGeometry.h"
#include "appkit/NSObject.h"

enum NSColorSpaceModel : NSInteger {
  NSColorSpaceModelUnknown = -1,
  NSColorSpaceModelGray = 0,
  NSColorSpaceModelRGB = 1,
};

// Colour-space names of bitmaps and colours.
inline constexpr const char* NSCalibratedWhiteColorSpace = "NSCalibratedWhiteColorSpace";
inline constexpr const char* NSDeviceWhiteColorSpace = "NSDeviceWhiteColorSpace";
inline constexpr const char* NSCalibratedRGBColorSpace = "NSCalibratedRGBColorSpace";
inline constexpr const char* NSDeviceRGBColorSpace = "NSDeviceRGBColorSpace";

enum NSColorRenderingIntent : NSInteger {
  NSColorRenderingIntentDefault = 0,
  NSColorRenderingIntentAbsoluteColorimetric = 1,
  NSColorRenderingIntentRelativeColorimetric = 2,
  NSColorRenderingIntentPerceptual = 3,
  NSColorRenderingIntentSaturation = 4,
};

class APPKIT_EXPORT NSColorSpace : public NSObject {
 public:
  struct Profile;  // the lcms2 profile behind the space
  static std::shared_ptr<NSColorSpace> sRGBColorSpace();
  static std::shared_ptr<NSColorSpace> genericRGBColorSpace();
  static std::shared_ptr<NSColorSpace> deviceRGBColorSpace();
  static std::shared_ptr<NSColorSpace> genericGrayColorSpace();
  static std::shared_ptr<NSColorSpace> deviceGrayColorSpace();
  // An RGB space from chromaticities (x, y) of the primaries and white and a power curve.
  static std::shared_ptr<NSColorSpace> calibratedRGBColorSpace(const std::string& name, const double primaries[6],
                                                               const double white[2], double gamma);
  // The space a bitmap colour-space name stands for; null for an unknown name.
  static std::shared_ptr<NSColorSpace> colorSpaceForName(const std::string& name);

  NSColorSpaceModel colorSpaceModel() const { return model_; }
  // Colour components, alpha not counted.
  NSInteger numberOfColorComponents() const { return model_ == NSColorSpaceModelGray ? 1 : 3; }
  const std::string& localizedName() const { return name_; }
  std::string className() const override { return "NSColorSpace"; }
  bool isEqual(const fnd::Object& other) const override;
  const Profile& profile() const { return *profile_; }

  // Converts n pixels of colour components (no alpha; numberOfColorComponents doubles each, in [0, 1])
  // from this space into dst's.
  void convert(const double* src, double* dst, std::size_t n, const NSColorSpace& dstSpace,
               NSColorRenderingIntent intent = NSColorRenderingIntentRelativeColorimetric) const;

  NSColorSpace(std::string name, NSColorSpaceModel model, std::shared_ptr<Profile> profile);
  ~NSColorSpace() override;

 private:
  std::string name_;
  NSColorSpaceModel model_;
  std::shared_ptr<Profile> profile_;
};

class APPKIT_EXPORT NSColor : public NSObject {
 public:
  using Ref = std::shared_ptr<NSColor>;
  static Ref colorWithCalibratedWhite(double white, double alpha);
  static Ref colorWithDeviceWhite(double white, double alpha);
  static Ref colorWithCalibratedRed(double r, double g, double b, double a);
  static Ref colorWithDeviceRed(double r, double g, double b, double a);
  static Ref colorWithSRGBRed(double r, double g, double b, double a);
  // Hue, saturation and brightness in [0, 1]; the colour is calibrated RGB.
  static Ref colorWithCalibratedHue(double h, double s, double b, double a);
  static Ref colorWithDeviceHue(double h, double s, double b, double a);
  // components holds numberOfColorComponents values and then alpha.
  static Ref colorWithColorSpace(const std::shared_ptr<NSColorSpace>& space, const double* components,
                                 NSInteger count);

  // Named colours (calibrated).
  static Ref blackColor();
  static Ref whiteColor();
  static Ref grayColor();       // white 0.5
  static Ref lightGrayColor();  // white 2/3
  static Ref darkGrayColor();   // white 1/3
  static Ref clearColor();      // white 0, alpha 0
  static Ref redColor();
  static Ref greenColor();
  static Ref blueColor();
  static Ref cyanColor();
  static Ref yellowColor();
  static Ref magentaColor();
  static Ref orangeColor();  // (1, 0.5, 0)
  static Ref purpleColor();  // (0.5, 0, 0.5)
  static Ref brownColor();   // (0.6, 0.4, 0.2)
  // System colours of the light appearance (sRGB).
  static Ref controlColor();
  static Ref controlBackgroundColor();
  static Ref controlTextColor();
  static Ref disabledControlTextColor();
  static Ref windowBackgroundColor();
  static Ref textColor();
  static Ref textBackgroundColor();
  static Ref selectedTextBackgroundColor();
  static Ref selectedControlColor();
  static Ref alternateSelectedControlColor();
  static Ref keyboardFocusIndicatorColor();
  static Ref gridColor();
  static Ref headerColor();
  static Ref secondaryLabelColor();

  const std::shared_ptr<NSColorSpace>& colorSpace() const { return space_; }
  // The platform's name for the space: "NSCalibratedRGBColorSpace", "NSDeviceWhiteColorSpace" …, or
  // "NSCustomColorSpace".
  std::string colorSpaceName() const;
  // Components including alpha.
  NSInteger numberOfComponents() const { return NSInteger(c_.size()); }
  void getComponents(double* out) const;
  const std::vector<double>& components() const { return c_; }
  double alphaComponent() const { return c_.back(); }
  // RGB readers: valid for RGB colours only (false / 0 for others, as the platform refuses them).
  bool getRed(double* r, double* g, double* b, double* a) const;
  double redComponent() const;
  double greenComponent() const;
  double blueComponent() const;
  double whiteComponent() const;  // grey colours only
  double hueComponent() const;
  double saturationComponent() const;
  double brightnessComponent() const;
  bool getHue(double* h, double* s, double* b, double* a) const;

  // The colour in another space (alpha kept); null for a null space.
  Ref colorUsingColorSpace(const std::shared_ptr<NSColorSpace>& space) const;
  // By space name; null for an unknown name.
  Ref colorUsingColorSpaceName(const std::string& name) const;
  Ref colorWithAlphaComponent(double a) const;
  // (1-f)·this + f·other in this colour's model (other converted first).
  Ref blendedColorWithFraction(double f, const NSColor& other) const;

  // The colour as sRGB red, green, blue, alpha.
  void getSRGB(double out[4]) const;
  // Makes this the fill and stroke (set), fill or stroke colour of the current graphics context.
  void set() const;
  void setFill() const;
  void setStroke() const;
  std::string className() const override { return "NSColor"; }
  bool isEqual(const fnd::Object& other) const override;
  std::string description() const override;

  NSColor(std::shared_ptr<NSColorSpace> space, std::vector<double> components, std::string spaceName);

 private:
  std::shared_ptr<NSColorSpace> space_;
  std::vector<double> c_;
  std::string spaceName_;
};

// HSB of an RGB triple and back (all in [0, 1]).
APPKIT_EXPORT void NSRGBToHSB(double r, double g, double b, double* h, double* s, double* v);
APPKIT_EXPORT void NSHSBToRGB(double h, double s, double v, double* r, double* g, double* b);
