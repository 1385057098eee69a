// The framework's multi-slider view: several markers on one horizontal track, each feeding one
// composition key. Its definition (the configuration's multiSliderDefinition) is a dictionary:
//   markers   array of {key: composition key, value: start value, color: [r, g, b] (0..1)}
//   minimum, maximum   the track's range (0 and 1 when absent); values are clamped to it
//   margin    points left free at either end of the track (8 when absent)
//   height    the view's height in points (24 when absent)
// A press within 6 points of a marker picks the nearest one; dragging moves it along the track.
#pragma once

#include "appkit/NSButton.h"

#include <string>
#include <vector>

class ComQuenlarAEMultiSliderView : public NSButton {
 public:
  explicit ComQuenlarAEMultiSliderView(NSRect frame = {});
  void setAssetsFolder(const std::string& folder) { assetsFolder_ = folder; }
  void setProperties(const fnd::Dictionary& definition);
  void setQCInputValues(const fnd::Dictionary& values);
  fnd::Dictionary getQCInputValues() const;
  bool userIsDragging() const { return dragged_ >= 0; }
  void mouseDown(NSEvent& e) override;
  void mouseDragged(NSEvent& e) override;
  void mouseUp(NSEvent& e) override;
  void drawRect(const NSRect& r) override;
  static void setBrightUI(bool bright);
  static bool brightUI();
  // The marker's x in view coordinates.
  double xForValue(double v) const;
  std::string className() const override { return "ComQuenlarAEMultiSliderView"; }

 private:
  struct Marker {
    std::string key;
    double value = 0;
    double rgb[3] = {0.9, 0.6, 0.1};
  };
  double valueForX(double x) const;
  std::string assetsFolder_;
  std::vector<Marker> markers_;
  double min_ = 0, max_ = 1, margin_ = 8;
  int dragged_ = -1;
};
