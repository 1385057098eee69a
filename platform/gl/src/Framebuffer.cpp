/*
 * Builds an off-screen render target from a colour texture and an optional depth buffer, and reads
 * its pixels back to memory. create() starts by releasing what the object held, checks its
 * arguments, allocates the attachments and tests the result; drawing then needs bind(). The object
 * owns its GL names, with 0 meaning none, and moving hands them over. GL calls go to whichever
 * context is current, so the creating context or one sharing with it must be current from creation
 * to release.
 */
#include "gl/Framebuffer.h"

#include <utility>

namespace cgl {

namespace {

// Reads the whole colour attachment, restoring the caller's read binding.
template <typename T>
std::vector<T> readRGBA(GLuint fbo, int width, int height, GLenum type) {
  // Zero would name the default frame buffer, so a released or never created object reads as an
  // empty vector instead.
  if (!fbo) return {};
  // The cast comes first so the product is computed in size_t. A 5 by 3 buffer needs 5 * 3 * 4 =
  // 60 values.
  std::vector<T> out(static_cast<size_t>(width) * height * 4);
  GLint previous = 0;
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &previous);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  // Rows must be packed tightly to fit the vector. With an alignment of 8 set by the caller, a
  // 20-byte row would be padded to 24 and the read would run past the end.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGBA, type, out.data());
  glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(previous));
  return out;
}

}  // namespace

GLenum pixelTypeForInternalFormat(GLenum internalFormat) {
  switch (internalFormat) {
    case GL_RGBA16: return GL_UNSIGNED_SHORT;
    case GL_RGBA16F: return GL_HALF_FLOAT;
    case GL_RGBA32F: return GL_FLOAT;
    default: return GL_UNSIGNED_BYTE;
  }
}

Framebuffer::~Framebuffer() { release(); }

// The members start at their defaults, so the release inside the assignment finds nothing to
// delete.
Framebuffer::Framebuffer(Framebuffer&& o) noexcept { *this = std::move(o); }

Framebuffer& Framebuffer::operator=(Framebuffer&& o) noexcept {
  if (this != &o) {
    // After this the names here are 0, so the swaps leave o with zeros and its destructor deletes
    // nothing.
    release();
    std::swap(fbo_, o.fbo_);
    std::swap(texture_, o.texture_);
    std::swap(depth_, o.depth_);
    target_ = o.target_;
    format_ = o.format_;
    width_ = o.width_;
    height_ = o.height_;
    error_ = std::move(o.error_);
  }
  return *this;
}

// Argument errors return before any GL object is made. On every path the old contents are already
// gone, so a failed call does not keep the previous buffer.
bool Framebuffer::create(int width, int height, GLenum internalFormat, int depthBits, GLenum target) {
  release();
  error_.clear();
  if (!CGLGetCurrentContext()) {
    error_ = "no current OpenGL context";
    return false;
  }
  if (width <= 0 || height <= 0) {
    error_ = "frame buffer size must be positive";
    return false;
  }
  if (target != GL_TEXTURE_2D && target != GL_TEXTURE_RECTANGLE_ARB) {
    error_ = "unsupported texture target";
    return false;
  }
  width_ = width;
  height_ = height;
  target_ = target;
  format_ = internalFormat;
  glGenTextures(1, &texture_);
  glBindTexture(target, texture_);
  // Only level 0 is allocated, and the default minifying filter of a 2D texture expects mipmaps,
  // which would make it incomplete for sampling. Rectangle textures also refuse mipmap filters and
  // repeat wrapping, so these settings suit both targets.
  glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexImage2D(target, 0, static_cast<GLint>(internalFormat), width, height, 0, GL_RGBA,
               pixelTypeForInternalFormat(internalFormat), nullptr);
  glBindTexture(target, 0);
  glGenFramebuffers(1, &fbo_);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, target, texture_, 0);
  if (depthBits) {
    glGenRenderbuffers(1, &depth_);
    glBindRenderbuffer(GL_RENDERBUFFER, depth_);
    // Rounds down to a supported size, with 16 as the floor: 24 gives 24 bits, and 8 gives 16.
    GLenum depthFormat = depthBits >= 32 ? GL_DEPTH_COMPONENT32 : depthBits >= 24 ? GL_DEPTH_COMPONENT24
                                                                                   : GL_DEPTH_COMPONENT16;
    glRenderbufferStorage(GL_RENDERBUFFER, depthFormat, width, height);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth_);
  }
  // The check applies to the bound frame buffer, so it has to come before the unbind. Afterwards 0
  // is bound, not what the caller had.
  GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (status != GL_FRAMEBUFFER_COMPLETE) {
    error_ = "frame buffer incomplete (status " + std::to_string(status) + ")";
    // Frees the partial objects; error_ survives, as release() does not touch it.
    release();
    return false;
  }
  return true;
}

// Without a current context the format falls back to GL_RGBA8 and create() then reports the
// missing context.
bool Framebuffer::createForCurrentContext(int width, int height, int depthBits, GLenum target) {
  CGLContextObj ctx = CGLGetCurrentContext();
  return create(width, height, CGLPixelFormatColorInternalFormat(CGLGetPixelFormat(ctx)), depthBits, target);
}

void Framebuffer::bind() const {
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
  glViewport(0, 0, width_, height_);
}

void Framebuffer::unbind() { glBindFramebuffer(GL_FRAMEBUFFER, 0); }

// May be called repeatedly, since the names are zeroed. Size, format and target keep their last
// values.
void Framebuffer::release() {
  if (!CGLGetCurrentContext()) {
    // Without a context the names cannot be deleted; they go with their share group.
    fbo_ = texture_ = depth_ = 0;
    return;
  }
  if (fbo_) glDeleteFramebuffers(1, &fbo_);
  if (depth_) glDeleteRenderbuffers(1, &depth_);
  if (texture_) glDeleteTextures(1, &texture_);
  fbo_ = texture_ = depth_ = 0;
}

std::vector<float> Framebuffer::readRGBAFloat() const { return readRGBA<float>(fbo_, width_, height_, GL_FLOAT); }

// GL converts to bytes and clamps, so a float channel of 2.5 reads as 255.
std::vector<std::uint8_t> Framebuffer::readRGBA8() const {
  return readRGBA<std::uint8_t>(fbo_, width_, height_, GL_UNSIGNED_BYTE);
}

}  // namespace cgl
