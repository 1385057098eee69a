// The functions the framework exports to the per-effect host plug-ins: the effect main every
// plug-in forwards its commands to, a host-frame copy into a pixel buffer, and two rectangle helpers.
#pragma once

#include "aesdk/AE_Effect.h"

#include <cstddef>
#include <cstdint>

#define DORVIXFX_API __attribute__((visibility("default")))

extern "C" {

// Every host command, forwarded unchanged.
DORVIXFX_API PF_Err entry(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                          PF_LayerDef* output, void* extra);

// A 32-bit ARGB pixel buffer (the shape plug-ins hand to the window system). The framework makes
// them; the caller releases them.
typedef struct __CVPixelBuffer* CVPixelBufferRef;
typedef struct {
  double x, y, width, height;
} CGRectD;
DORVIXFX_API CVPixelBufferRef CreateCVImage(PF_LayerDef* frame, CVPixelBufferRef reuse, CGRectD region);
DORVIXFX_API size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer);
DORVIXFX_API size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer);
DORVIXFX_API size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef buffer);
DORVIXFX_API int32_t CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer, uint64_t flags);
DORVIXFX_API int32_t CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer, uint64_t flags);
DORVIXFX_API void* CVPixelBufferGetBaseAddress(CVPixelBufferRef buffer);  // null unless locked
DORVIXFX_API void CVPixelBufferRelease(CVPixelBufferRef buffer);

DORVIXFX_API bool IsEmptyRect(const PF_LRect* r);
DORVIXFX_API void UnionLRect(const PF_LRect* src, PF_LRect* dst);
}
