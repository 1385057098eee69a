// A frame buffer object with one colour texture and an optional depth render buffer, the stand-in for
// the drawable a context renders into. Create, bind and read back with the owning context current.
#pragma once

#include "dorvixgl_export.h"
#include "gl/CGL.h"

#include <cstdint>
#include <string>
#include <vector>

namespace cgl {

class DORVIXGL_EXPORT Framebuffer {
 public:
  Framebuffer() = default;
  ~Framebuffer();
  Framebuffer(const Framebuffer&) = delete;
  Framebuffer& operator=(const Framebuffer&) = delete;
  Framebuffer(Framebuffer&& o) noexcept;
  Framebuffer& operator=(Framebuffer&& o) noexcept;

  // internalFormat: GL_RGBA8, GL_RGBA16, GL_RGBA16F or GL_RGBA32F; target: GL_TEXTURE_2D or
  // GL_TEXTURE_RECTANGLE_ARB; depthBits 0 for none. Needs a current context; false (with the reason in
  // error()) when the frame buffer is incomplete.
  bool create(int width, int height, GLenum internalFormat, int depthBits = 0, GLenum target = GL_TEXTURE_2D);
  // A frame buffer at the colour depth of the current context's pixel format.
  bool createForCurrentContext(int width, int height, int depthBits = 0, GLenum target = GL_TEXTURE_2D);

  void bind() const;  // binds for drawing and reading and sets the viewport to the whole buffer
  static void unbind();
  void release();  // deletes the GL objects (the creating context, or one sharing with it, current)

  // The colour buffer as float RGBA rows, bottom row first.
  std::vector<float> readRGBAFloat() const;
  // The colour buffer as 8-bit RGBA rows, bottom row first.
  std::vector<std::uint8_t> readRGBA8() const;

  GLuint framebuffer() const { return fbo_; }
  GLuint texture() const { return texture_; }
  GLenum target() const { return target_; }
  GLenum internalFormat() const { return format_; }
  int width() const { return width_; }
  int height() const { return height_; }
  const std::string& error() const { return error_; }

 private:
  GLuint fbo_ = 0, texture_ = 0, depth_ = 0;
  GLenum target_ = GL_TEXTURE_2D, format_ = GL_RGBA8;
  int width_ = 0, height_ = 0;
  std::string error_;
};

// The texture data type that uploads/reads a sized format without loss.
DORVIXGL_EXPORT GLenum pixelTypeForInternalFormat(GLenum internalFormat);

}  // namespace cgl
