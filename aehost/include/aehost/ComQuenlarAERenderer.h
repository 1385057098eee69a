// Offscreen renderer of one effect instance: its own OpenGL context (8, 16 or 32 bits per channel),
// a composition renderer on it, a render frame buffer at render size, an output frame buffer at the
// host frame's size, and for motion blur a float accumulation buffer that averages the samples.
#pragma once

#include "aesdk/AE_Effect.h"
#include "composer/QCComposition.h"
#include "foundation/geometry.h"

#include <memory>
#include <string>
#include <vector>

class ComQuenlarAERenderer {
 public:
  // Null, with a log line, for no composition, a render size below 16 × 16, an unsupported depth, no
  // OpenGL context or a composition that does not build.
  static std::shared_ptr<ComQuenlarAERenderer> initWithComposition(std::shared_ptr<qc::QCComposition> composition,
                                                                   fnd::Size renderSize, fnd::Size bufferSize,
                                                                   long bitDepth);
  ~ComQuenlarAERenderer();
  ComQuenlarAERenderer(const ComQuenlarAERenderer&) = delete;
  ComQuenlarAERenderer& operator=(const ComQuenlarAERenderer&) = delete;

  static long support_8() { return -1; }
  static long support_16() { return -1; }

  bool setBufferSize(fnd::Size size);
  long bufferWidth() const { return bufferWidth_; }
  long bufferHeight() const { return bufferHeight_; }
  long renderWidth() const { return renderWidth_; }
  long renderHeight() const { return renderHeight_; }
  long bitDepth() const { return bitDepth_; }
  bool usesFloat() const { return isFloat_; }
  long downloadRowBytes() const { return downloadRowBytes_; }

  fnd::Value valueForInputKey(const std::string& key) const;
  bool setInputValue(const fnd::Value& value, const std::string& key);
  std::vector<std::string> inputKeys() const;
  std::vector<std::string> usedInputKeys();  // keys set since the last call; empties the list
  std::vector<std::string> invalidInputs() const { return {}; }

  bool beginRenderingWithShutterFrames(long frames);
  bool doRenderAtTime(double time);
  bool endRenderingWithOutput(PF_EffectWorld* output, const fnd::Rect& bounds);
  bool renderSingle();  // one sample at time 0, no host frame

  // The read-back buffer written into a host frame, rows bottom-up; -50 when the bounds' size is not
  // the frame's.
  PF_Err copyBuffer(const void* buffer, long rowBytes, PF_EffectWorld* world, const fnd::Rect& bounds) const;

 private:
  ComQuenlarAERenderer() = default;
  bool setupFBOsWithAccu(bool accu);
  void releaseFBOs();
  bool renderSampleAtTime(double time);
  bool copyTexture(GLuint texture);
  bool addRenderTextureToAccuWithCoefficient(float coefficient, bool clear);
  bool allocateDownloadBuffer();
  GLenum download();
  bool initQCRendererWithComposition();

  std::shared_ptr<qc::QCComposition> composition_;
  std::shared_ptr<qc::QCRenderer> renderer_;
  CGLContextObj context_ = nullptr;
  CGLPixelFormatObj pixelFormat_ = nullptr;
  long renderWidth_ = 0, renderHeight_ = 0, bufferWidth_ = 0, bufferHeight_ = 0, bitDepth_ = 8;
  bool isFloat_ = false;
  GLuint renderFBO_ = 0, renderTexture_ = 0, depthTexture_ = 0;
  GLuint outputFBO_ = 0, outputTexture_ = 0;
  GLuint accuFBO_ = 0, accuTexture_ = 0;
  GLuint addProgramID_ = 0;
  long shutterFrames_ = 1, currShutterFrame_ = 0;
  std::vector<unsigned char> downloadBuffer_;
  long downloadRowBytes_ = 0;
  bool keepUsedKeys_ = false;
  std::vector<std::string> usedInputKeys_;
};
