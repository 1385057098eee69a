// Records that cross the effects-host interface: times, parameter identifiers and flags, render
// information, keyframe records and the image-information record.
//
// Times. A host announces an FxPlug version (major, minor). Hosts whose version (major * 10 + minor)
// is above 30 use rational times: an FxTime then holds a pointer to a CMTime that the caller owns and
// the host reads or fills. Older hosts use frame numbers: an FxTime holds the frame as a double.
#pragma once

#include "fxplug_export.h"
#include "coremedia/CMTime.h"
#include "gl/CGL.h"

#include <cstdint>

using FxParameterID = std::uint32_t;

union FxTime {
  double frame;
  CMTime* time;
};
static_assert(sizeof(FxTime) == 8);

inline FxTime FxTimeWithFrame(double frame) {
  FxTime t;
  t.frame = frame;
  return t;
}
inline FxTime FxTimeWithCMTime(CMTime* time) {
  FxTime t;
  t.time = time;
  return t;
}

// Parameter flags (combined with |).
enum : std::uint32_t {
  kFxParameterFlag_DEFAULT = 0,
  kFxParameterFlag_NOT_ANIMATABLE = 1u << 0,  // one value for all times; setting never keyframes
  kFxParameterFlag_HIDDEN = 1u << 1,          // not shown in the inspector
  kFxParameterFlag_DISABLED = 1u << 2,
  kFxParameterFlag_COLLAPSED = 1u << 3,  // groups start collapsed
  kFxParameterFlag_DONT_SAVE = 1u << 4,
  kFxParameterFlag_DONT_DISPLAY_IN_DASHBOARD = 1u << 5,
  kFxParameterFlag_CUSTOM_UI = 1u << 6,  // the plug-in provides the view (FxCustomParameterViewHost)
  kFxParameterFlag_IGNORE_MINMAX = 1u << 7,
};

// Render quality.
enum : std::int32_t {
  kFxQuality_LOW = 0,
  kFxQuality_MEDIUM = 1,
  kFxQuality_HIGH = 2,
};

// Field of a frame.
enum : std::int32_t {
  kFxField_NONE = 0,  // progressive or whole frame
  kFxField_UPPER = 1,
  kFxField_LOWER = 2,
};

// Field order (dominance) of a clip.
enum : std::int32_t {
  kFxFieldOrder_PROGRESSIVE = 0,
  kFxFieldOrder_UPPER_FIRST = 1,
  kFxFieldOrder_LOWER_FIRST = 2,
};

// The render-information record.
struct FXPLUG_EXPORT FxRenderInfo {
  FxTime time;                // of the frame being rendered / asked for
  std::int32_t qualityLevel;  // kFxQuality_*
  std::int32_t field;         // kFxField_*
  double scaleX;              // render scale against full size (1.0 = full)
  double scaleY;
  CGLContextObj sharedContext;  // context sharing objects with the host's textures; may be null
  std::uint64_t depthInfo;      // reserved, 0
};

// Keyframe interpolation between this keyframe and the next (the record's first field).
enum : std::int32_t {
  kFxKeyframeInterpolation_CONSTANT = 0,  // hold until the next keyframe
  kFxKeyframeInterpolation_LINEAR = 1,
  kFxKeyframeInterpolation_SMOOTH = 2,  // cubic Hermite with Catmull-Rom tangents (flat at the ends)
};

// The keyframe record (56 bytes). In rational hosts `time.time` points at a CMTime the caller owns.
struct FXPLUG_EXPORT FxKeyframeInfo {
  std::int32_t interpolation;  // kFxKeyframeInterpolation_*
  std::int32_t reserved0;
  FxTime time;         // bytes 8..15
  std::int32_t flags;  // passed through; 1 = the value is set separately by the setting API
  std::int32_t reserved1;
  double values[4];  // tangent / ease values, passed through
};
static_assert(sizeof(FxKeyframeInfo) == 56);
static_assert(offsetof(FxKeyframeInfo, time) == 8);

// Pixel formats of host images.
enum : std::uint32_t {
  kFxPixelFormat_RGBA = 0,
  kFxPixelFormat_BGRA = 1,
  kFxPixelFormat_ARGB = 2,
  kFxPixelFormat_YUV422 = 3,
  kFxPixelFormat_R408 = 4,
};

// Image kinds.
enum : std::uint32_t {
  kFxImageType_BITMAP = 1,
  kFxImageType_TEXTURE = 2,
};

// Image origins.
enum : std::uint32_t {
  kFxImageOrigin_TOP_LEFT = 1,     // rows run top to bottom
  kFxImageOrigin_BOTTOM_LEFT = 2,  // rows run bottom to top (OpenGL's order)
};

// The image-information record, in member order: width, height, bits per component, field,
// image type, origin, pixel format, premultiplied alpha.
struct FXPLUG_EXPORT FxImageInfo {
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t depth;        // bits per component: 8, 16 or 32 (float)
  std::uint32_t field;        // kFxField_*
  std::uint32_t imageType;    // kFxImageType_*
  std::uint32_t origin;       // kFxImageOrigin_*
  std::uint32_t pixelFormat;  // kFxPixelFormat_*
  bool isPremultiplied;       // host images always are
};

// Coordinate spaces of on-screen controls.
enum : std::int32_t {
  kFxDrawingCoordinates_CANVAS = 0,    // pixels of the viewer, origin bottom left of the view
  kFxDrawingCoordinates_DOCUMENT = 1,  // pixels of the frame, origin at its centre
  kFxDrawingCoordinates_OBJECT = 2,    // 0..1 over the effect object's bounds, origin bottom left
};

// On-screen-control modifier mask bits as the host passes them.
enum : std::uint32_t {
  kFxModifierKey_SHIFT = 0x1,
  kFxModifierKey_CONTROL = 0x2,
  kFxModifierKey_OPTION = 0x4,
  kFxModifierKey_COMMAND = 0x8,
  kFxModifierKey_CAPS_LOCK = 0x10,
};

// Kinds of effects a plug-in registers.
enum class FxEffectKind { Filter, Generator, Transition };
