// Decompression sessions in the platform's shapes, decoding through FFmpeg.
//  - A session decodes on a decoder thread of its own and calls the output callback there, once
//    per decoded frame, with the frame converted (libswscale, bicubic) into a new pixel buffer of
//    the destination attributes' format and size (the coded size and 32 ARGB when absent).
//  - Frames leave in presentation order. Frames the codec holds back for reordering leave when
//    VTDecompressionSessionFinishDelayedFrames is called (after which decoding starts afresh, so
//    call it at the end of a run of samples, or before decoding from a new sync sample).
//  - WaitForAsynchronousFrames waits until every sample handed in so far has been decoded and its
//    frames (those the codec has let go) delivered.
//  - Interlaced streams decode into whole frames holding both fields, woven.
//  - "ContentHasInterframeDependencies" is false for intra-only codecs.
#pragma once

#include "media/AVFoundation.h"
#include "media/CoreVideo.h"
#include "media_export.h"

#include <cstdint>
#include <memory>

using VTDecodeFrameFlags = std::uint32_t;
using VTDecodeInfoFlags = std::uint32_t;

enum : VTDecodeFrameFlags {
  kVTDecodeFrame_EnableAsynchronousDecompression = 1u << 0,
  kVTDecodeFrame_DoNotOutputFrame = 1u << 1,
  kVTDecodeFrame_1xRealTimePlayback = 1u << 2,
  kVTDecodeFrame_EnableTemporalProcessing = 1u << 3,
};
enum : VTDecodeInfoFlags {
  kVTDecodeInfo_Asynchronous = 1u << 0,
  kVTDecodeInfo_FrameDropped = 1u << 1,
};

enum : OSStatus {
  kVTPropertyNotSupportedErr = -12900,
  kVTParameterErr = -12902,
  kVTAllocationFailedErr = -12904,
  kVTCouldNotFindVideoDecoderErr = -12906,
  kVTVideoDecoderBadDataErr = -12909,
  kVTVideoDecoderUnsupportedDataFormatErr = -12910,
  kVTVideoDecoderMalfunctionErr = -12911,
  kVTInvalidSessionErr = -12903,
  kVTPixelTransferNotSupportedErr = -12905,
};
// The status the platform gives a session that can no longer decode.
inline constexpr OSStatus kVTVideoDecoderReferenceMissingErr = -17694;
inline constexpr OSStatus kVTInvalidSessionStatus = -12916;

// Keys of the decoder options and properties.
inline constexpr const char* kVTDecompressionPropertyKey_FieldMode = "FieldMode";
inline constexpr const char* kVTDecompressionProperty_FieldMode_BothFields = "BothFields";
inline constexpr const char* kVTVideoDecoderSpecification_DecodeAllFrames = "DecodeAllFrames";
inline constexpr const char* kVTDecompressionPropertyKey_ContentHasInterframeDependencies =
    "ContentHasInterframeDependencies";

class VTDecompressionSession;
using VTDecompressionSessionRef = std::shared_ptr<VTDecompressionSession>;

using VTDecompressionOutputCallback = void (*)(void* decompressionOutputRefCon, void* sourceFrameRefCon,
                                               OSStatus status, VTDecodeInfoFlags infoFlags,
                                               CVImageBufferRef imageBuffer, CMTime presentationTimeStamp,
                                               CMTime presentationDuration);
struct VTDecompressionOutputCallbackRecord {
  VTDecompressionOutputCallback decompressionOutputCallback = nullptr;
  void* decompressionOutputRefCon = nullptr;
};

// kVTCouldNotFindVideoDecoderErr for a codec the library cannot decode; kVTParameterErr for a
// missing format or callback; kVTPixelTransferNotSupportedErr for a destination format it cannot make.
MEDIA_EXPORT OSStatus VTDecompressionSessionCreate(const void* allocator, const CMVideoFormatDescriptionRef& format,
                                                   const fnd::Dictionary* decoderSpecification,
                                                   const fnd::Dictionary* destinationImageBufferAttributes,
                                                   const VTDecompressionOutputCallbackRecord* outputCallback,
                                                   VTDecompressionSessionRef* sessionOut);
// Decodes one sample. Without the asynchronous flag the call returns once the sample is decoded and
// its frames delivered. kVTInvalidSessionStatus after the session was invalidated.
MEDIA_EXPORT OSStatus VTDecompressionSessionDecodeFrame(const VTDecompressionSessionRef& session,
                                                        const CMSampleBufferRef& sample, VTDecodeFrameFlags flags,
                                                        void* sourceFrameRefCon, VTDecodeInfoFlags* infoFlagsOut);
MEDIA_EXPORT OSStatus VTDecompressionSessionWaitForAsynchronousFrames(const VTDecompressionSessionRef& session);
MEDIA_EXPORT OSStatus VTDecompressionSessionFinishDelayedFrames(const VTDecompressionSessionRef& session);
// Stops the decoder thread; the session answers kVTInvalidSessionStatus from then on.
MEDIA_EXPORT void VTDecompressionSessionInvalidate(const VTDecompressionSessionRef& session);
// "ContentHasInterframeDependencies" answers a boolean.
MEDIA_EXPORT OSStatus VTSessionCopyProperty(const VTDecompressionSessionRef& session, const std::string& key,
                                            fnd::Value* valueOut);
// Registration of professional formats and decoders: everything FFmpeg has is always there.
inline void MTRegisterProfessionalVideoWorkflowFormatReaders() {}
inline void VTRegisterProfessionalVideoWorkflowVideoDecoders() {}
