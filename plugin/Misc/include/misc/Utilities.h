// Small services shared by the engine: host time kinds, time records, platform folders.
#pragma once

#include "coremedia/CMTime.h"
#include "fxplug/FxHostAPI.h"
#include "fxplug/FxTypes.h"

#include <array>
#include <cstdint>
#include <string>

// Converts between host render times and clip media times; the effect implements it.
class MediaTimeAccess {
 public:
  virtual ~MediaTimeAccess() = default;
  virtual CMTime mediaTimeForRenderTime(FxTime renderTime) = 0;
  // Writes the render time of a media time into the CMTime (rational hosts) or frame the FxTime names.
  virtual void getRenderTime(FxTime* renderTime, CMTime mediaTime) = 0;
};

// A time as the engine passes it around: the rational time, the host's FxTime (pointing at cmTime in
// rational hosts, a frame number otherwise) and who converts it to media time.
struct TTime {
  CMTime cmTime{};
  FxTime fxTime{};
  MediaTimeAccess* mediaTimeAccess = nullptr;
  double frame = 0;  // the timeline frame, for frame hosts and for logs
};

class ComQuenlarFxUtilities {
 public:
  // Whether the last loading host (or the given one) speaks rational times: its FxPlug version
  // (major * 10 + minor) is above 30.
  static bool usesRationalTimes();
  static bool usesRationalTimes(PROAPIAccessing* api);
  static void setHostFxPlugVersion(int major, int minor);
  // Time zero: a zero CMTime in rational hosts, the invalid time otherwise.
  static void zeroTTime(TTime* t);
  // The first Application Support folder of the domain (1 user, 2 local), tilde expanded, or empty.
  static std::string appSupportFolderInDomain(unsigned domainMask);
};

class ComQuenlarFxDorvixUtilities {
 public:
  // (major, minor, patch) of the running kernel, read once.
  static std::array<std::int64_t, 3> osVersion();
  // Compares dotted version strings numerically ("1.10" > "1.9"): -1, 0, 1.
  static int compareVersions(const std::string& a, const std::string& b);
};
