// How bright the host's interface is, and pictures inverted for dark interfaces.
#pragma once

#include "appkit/NSImage.h"

#include <memory>

class ComQuenlarAEUIUtils {
 public:
  // The host interface's background level, 0 (black) … 1 (white).
  static float uiBrightnessLevel();
  // Above 0.47: dark text and controls suit the interface.
  static bool isBright();
  // The picture as a white mask of its coverage (XOR over white, then inverted), so dark glyphs
  // read on a dark interface; null for no picture or an empty one.
  static NSImage::Ref invertedImage(const NSImage::Ref& image);
  static void clearBitmapImageRep(const NSBitmapImageRep::Ref& rep);   // every byte 0
  static void fillBitmapImageRep(const NSBitmapImageRep::Ref& rep);    // every byte 255
  // Every byte inverted; only bitmaps of 4 samples per pixel are touched.
  static void invertBitmapImageRep(const NSBitmapImageRep::Ref& rep);
};
