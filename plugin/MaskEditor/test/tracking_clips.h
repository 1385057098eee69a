// Known-motion clips for the document's track runs, behind a small interface: the clips' readers
// come from the media layer, which this test's other sources do not include beside the editor's.
#pragma once

#include <string>

#include "osc/HGTransform.h"
#include "videoanalysis/VideoReader.h"

namespace trackclips {

// A translating clip of 160 x 120 at 25 frames per second.
struct Clip {
  std::string name;
  double tx, ty;
  int frames;
};

// With faultAt ≥ 0 the reader blanks that frame, or with slow sleeps at every frame from it on.
VideoReaderRef open(const Clip& c, bool backward, int faultAt, bool slow, std::string* error);
// The largest corner error of the tracked region at frame n against the truth.
double cornerError(const ComQuenlarFxHGTransform& t, const Clip& c, double n);

}  // namespace trackclips
