// Compositions: a property list of typed input keys, output keys and a GLSL fragment program, and a
// renderer that draws the program into the current frame buffer of a given OpenGL context.
//
// Composition property list (XML or binary):
//   name          string, optional
//   glslVersion   integer, optional (default 120)
//   inputs        array of {key: string, type: string, default: value (optional),
//                           member: "input.key.path" (optional): the input follows that entry of an
//                           earlier structure input whenever the structure is set (its default when
//                           the entry is missing or of the wrong kind)}
//   outputs       array of {key: string, type: string,
//                           source: input key (the output echoes that input's current value) or
//                           fragment: GLSL program (image outputs only; drawn offscreen at render time)}
//   fragment      string, the GLSL source of the look, without #version, defining main()
//
// Port types and what the program sees of them:
//   number  -> uniform float <key>          index   -> uniform int <key>
//   boolean -> uniform bool <key>           color   -> uniform vec4 <key> (RGBA)
//   point   -> uniform vec2 <key>           image   -> uniform sampler2D <key>, uniform vec2 <key>_size,
//                                                      uniform bool <key>_present
//   cube    -> uniform sampler3D <key> (nearest, clamped), uniform int <key>_size,
//              uniform bool <key>_present: a colour cube of N³ RGBA float entries, red fastest
//   string, structure -> no uniform; kept and answered by valueForInputKey / echo outputs.
// Every program also sees `varying vec2 qc_texCoord` (0..1 over the viewport), `uniform float qc_time`
// (seconds) and `uniform vec2 qc_size` (viewport size in pixels).
//
// Input values accepted by setValue (anything else answers false and leaves the input unchanged):
//   number, index: a number (booleans count);  boolean: a number;
//   color: an array of 3 or 4 numbers or a dictionary {red, green, blue, alpha?} (alpha defaults to 1);
//   point: an array of 2 numbers or a dictionary {x, y};  string: a string;  structure: anything;
//   image: a QCImage object, or null to clear the input;
//   cube: data of N³ × 16 bytes (N ≥ 2, 32-bit floats in host order), or null to clear the input.
// Callers hold platform colours and images; they pass them as these values.
#pragma once

#include "composer_export.h"
#include "foundation/error.h"
#include "foundation/value.h"
#include "gl/CGL.h"

#include <array>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

namespace qc {

inline constexpr const char* QCErrorDomain = "QCErrorDomain";
enum : std::int64_t {
  QCErrorCompositionInvalid = 1,  // the data is not a composition property list
  QCErrorCompileFailed = 2,       // a GLSL program did not compile or link
  QCErrorNoContext = 3,           // no OpenGL context
  QCErrorRenderFailed = 4,        // drawing failed (no frame buffer bound, GL error)
};

// Port attribute keys of `attributes()`.
inline constexpr const char* QCPortAttributeTypeKey = "QCPortAttributeTypeKey";
inline constexpr const char* QCPortAttributeDefaultValueKey = "QCPortAttributeDefaultValueKey";
inline constexpr const char* QCCompositionAttributeNameKey = "QCCompositionAttributeNameKey";

enum class PortType { Number, Index, Boolean, Color, Point, String, Image, Structure, Cube };
COMPOSER_EXPORT const char* portTypeName(PortType t);

// An image travelling through a composition port: either a GL texture (any target, readable in the
// renderer's share group) or float RGBA pixels, rows bottom first, premultiplied as the caller keeps them.
class COMPOSER_EXPORT QCImage : public fnd::Object {
 public:
  static std::shared_ptr<QCImage> withTexture(GLuint name, GLenum target, int width, int height);
  static std::shared_ptr<QCImage> withPixels(int width, int height, std::vector<float> rgba);

  std::string className() const override { return "QCImage"; }
  bool isTexture() const { return texture_ != 0; }
  GLuint textureName() const { return texture_; }
  GLenum textureTarget() const { return target_; }
  int width() const { return width_; }
  int height() const { return height_; }
  const std::vector<float>& pixels() const { return pixels_; }  // empty for texture images
  // The pixel at (x, y), origin bottom left; zeros outside or for texture images.
  std::array<float, 4> pixel(int x, int y) const;

 private:
  GLuint texture_ = 0;
  GLenum target_ = GL_TEXTURE_2D;
  int width_ = 0, height_ = 0;
  std::vector<float> pixels_;
};

struct COMPOSER_EXPORT QCPort {
  std::string key;
  PortType type = PortType::Number;
  fnd::Value defaultValue;
  std::string source;    // outputs: input echoed
  std::string fragment;  // image outputs: program drawn offscreen
  std::string member;    // inputs: "structureInput.key.path" the input follows
};

class COMPOSER_EXPORT QCComposition : public fnd::Object {
 public:
  // Null with an error (QCErrorDomain) when the data is not a composition.
  static std::shared_ptr<QCComposition> compositionWithData(const fnd::Data& data, fnd::Error* error = nullptr);
  static std::shared_ptr<QCComposition> compositionWithFile(const std::string& path, fnd::Error* error = nullptr);
  static std::shared_ptr<QCComposition> compositionWithPropertyList(const fnd::Value& plist,
                                                                    fnd::Error* error = nullptr);

  std::string className() const override { return "QCComposition"; }
  std::vector<std::string> inputKeys() const;
  std::vector<std::string> outputKeys() const;
  // {QCCompositionAttributeNameKey: name, key: {QCPortAttributeTypeKey: type name,
  //  QCPortAttributeDefaultValueKey: default}} for every port.
  fnd::Dictionary attributes() const;

  const std::vector<QCPort>& inputs() const { return inputs_; }
  const std::vector<QCPort>& outputs() const { return outputs_; }
  const QCPort* inputPort(const std::string& key) const;
  const QCPort* outputPort(const std::string& key) const;
  const std::string& name() const { return name_; }
  const std::string& fragment() const { return fragment_; }
  int glslVersion() const { return glslVersion_; }

 private:
  std::string name_;
  std::string fragment_;
  int glslVersion_ = 120;
  std::vector<QCPort> inputs_, outputs_;
};

class COMPOSER_EXPORT QCRenderer : public fnd::Object {
 public:
  // initWithCGLContext:pixelFormat:colorSpace:composition:. Compiles the composition's programs in the
  // context; null with an error naming the program and the compiler's log when one fails.
  static std::shared_ptr<QCRenderer> create(CGLContextObj context, CGLPixelFormatObj pixelFormat,
                                            const std::string& colorSpace, std::shared_ptr<QCComposition> composition,
                                            fnd::Error* error = nullptr);
  ~QCRenderer() override;

  std::string className() const override { return "QCRenderer"; }
  std::shared_ptr<QCComposition> composition() const { return composition_; }
  CGLContextObj context() const { return context_; }
  const std::string& colorSpace() const { return colorSpace_; }

  bool setValue(const fnd::Value& value, const std::string& inputKey);  // setValue:forInputKey:
  fnd::Value valueForInputKey(const std::string& key) const;
  // Draws into the frame buffer bound in the renderer's context (over its current viewport) at a time
  // in seconds (negative times count as 0). The context is made current and locked for the call.
  // `arguments` is kept for the composition's outputs and otherwise unused. False, with lastError(),
  // when no frame buffer is bound or GL reports an error.
  bool renderAtTime(double time, const fnd::Dictionary& arguments = {});
  // The value of an output port after the last render: echoed inputs as given, image outputs as
  // pixel-backed QCImage objects; null for unknown keys or before the first render.
  fnd::Value valueForOutputKey(const std::string& key) const;
  const fnd::Error& lastError() const { return lastError_; }

 private:
  struct Program;
  QCRenderer() = default;
  bool build(fnd::Error* error);
  bool draw(Program& program, double time, int width, int height);
  GLuint textureForInput(size_t index);
  GLuint cubeTextureForInput(size_t index, int n);
  void setInput(size_t index, fnd::Value v);

  CGLContextObj context_ = nullptr;
  CGLPixelFormatObj pixelFormat_ = nullptr;
  std::string colorSpace_;
  std::shared_ptr<QCComposition> composition_;
  std::vector<fnd::Value> values_;     // per input port
  std::vector<GLuint> inputTextures_;  // per input port: owned 2-D copy of an image input, 0 when none
  std::vector<bool> inputDirty_;
  std::vector<std::unique_ptr<Program>> programs_;  // [0] the look, then one per image output
  fnd::Dictionary outputs_;
  fnd::Dictionary arguments_;
  fnd::Error lastError_;
  mutable std::recursive_mutex mutex_;
};

}  // namespace qc
