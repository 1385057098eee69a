// The media layer: assets read from files through FFmpeg, with the platform's shapes.
//   CoreGraphics.h  CGAffineTransform, CGImage
//   CoreVideo.h     CVPixelBuffer (memory of its own or the caller's), pixel format codes
//   AVFoundation.h  CMFormatDescription, CMSampleBuffer, AVURLAsset, AVAssetTrack, AVSampleCursor,
//                   AVAssetReader with its track output, AVAssetImageGenerator
//   VideoToolbox.h  VTDecompressionSession: decoding on a decoder thread with an output callback
//   vImage.h        vImage_Buffer and the 8-bit four-channel affine warp
#pragma once

#include "media/AVFoundation.h"
#include "media/CoreGraphics.h"
#include "media/CoreVideo.h"
#include "media/VideoToolbox.h"
#include "media/vImage.h"
