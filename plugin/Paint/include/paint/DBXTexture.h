// OpenGL wrappers of the paint editor: a texture that remembers its place on the canvas, and a frame
// buffer with a colour texture and a 32-bit depth buffer (the offscreen renderer's accumulation buffer).
// Both issue every GL call to the context they were made for, leaving the caller's current context alone.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coreimage/CoreImage.h"
#include "gl/CGL.h"
#include "rendering/ImageTexture.h"

class ComQuenlarFxDBXTexture {
public:
    // Only private storage (hint 0 or GL_STORAGE_PRIVATE_APPLE) is made; none when the storage cannot be had.
    static std::shared_ptr<ComQuenlarFxDBXTexture> initWithBounds(CGRect bounds, GLenum target, GLint level,
                                                                  GLenum format, GLenum hint, bool border,
                                                                  bool mipmaps, bool useFloat, CGLContextObj context);
    ~ComQuenlarFxDBXTexture();
    ComQuenlarFxDBXTexture(const ComQuenlarFxDBXTexture&) = delete;
    ComQuenlarFxDBXTexture& operator=(const ComQuenlarFxDBXTexture&) = delete;

    GLint width() const { return width_; }
    GLint height() const { return height_; }
    bool isFlipped() const { return false; }
    GLuint name() const { return name_; }
    GLenum target() const { return target_; }
    GLenum format() const { return format_; }
    GLenum internal() const { return internal_; }
    GLenum sized() const { return sized_; }
    GLenum type() const { return type_; }
    GLint level() const { return level_; }
    GLenum textureUnit() const { return unit_; }
    void setTextureUnit(GLenum u) { unit_ = u; }
    bool useFloat() const { return useFloat_; }
    CGLContextObj context() const { return context_; }
    // (xoffset, yoffset, width, height).
    CGRect bounds() const { return CGRectMake(xoffset_, yoffset_, width_, height_); }

    // In the calling thread's current context.
    void bind() const;
    void unbind() const;
    // The texture's contents at its canvas place.
    CIImageRef ciImageWithColorSpace(const CGColorSpaceRef& colorSpace) const;

private:
    ComQuenlarFxDBXTexture() = default;
    bool acquire(const void* pixels);

    CGLContextObj context_ = nullptr;
    GLuint name_ = 0;
    GLenum target_ = GL_TEXTURE_2D, format_ = GL_RGBA, hint_ = 0, sized_ = GL_RGBA8, type_ = 0, internal_ = GL_RGBA;
    GLint level_ = 0, border_ = 0;
    bool hasMipmaps_ = false, useFloat_ = false;
    GLint width_ = 0, height_ = 0, xoffset_ = 0, yoffset_ = 0;
    GLenum unit_ = GL_TEXTURE0;
};
using DBXTexturePtr = std::shared_ptr<ComQuenlarFxDBXTexture>;

class ComQuenlarFxDBXFrameBuffer {
public:
    static std::shared_ptr<ComQuenlarFxDBXFrameBuffer> initWithBounds(CGRect bounds, GLenum target, GLenum format,
                                                                      GLint level, bool useFloat,
                                                                      CGLContextObj context);
    ~ComQuenlarFxDBXFrameBuffer();
    ComQuenlarFxDBXFrameBuffer(const ComQuenlarFxDBXFrameBuffer&) = delete;
    ComQuenlarFxDBXFrameBuffer& operator=(const ComQuenlarFxDBXFrameBuffer&) = delete;

    DBXTexturePtr createTexture() const;
    // With the buffer's context current: bind as drawing target with an orthographic pixel projection.
    void enable() const;
    void reset() const;
    void disable() const;
    void bind() const { texture_->bind(); }
    void unbind() const { texture_->unbind(); }
    bool map() const;
    bool unmap() const;

    GLint level() const { return level_; }
    GLenum target() const { return target_; }
    GLenum format() const { return format_; }
    GLuint width() const { return width_; }
    GLuint height() const { return height_; }
    bool usesFloat() const { return useFloat_; }
    bool isValid() const { return valid_; }
    GLuint frameBufferName() const { return fbo_; }
    const DBXTexturePtr& texture() const { return texture_; }
    CGLContextObj context() const { return context_; }
    // RGBA, 8 bits per sample, 4 × width bytes per row, bottom row first.
    std::vector<std::uint8_t> bitmapWithColorSpace(const CGColorSpaceRef& colorSpace) const;

private:
    ComQuenlarFxDBXFrameBuffer() = default;
    CGLContextObj context_ = nullptr;
    GLenum target_ = GL_TEXTURE_2D, format_ = GL_RGBA;
    GLint level_ = 0, xOffset_ = 0, yOffset_ = 0;
    GLuint width_ = 0, height_ = 0;
    GLuint fbo_ = 0, renderBuffer_ = 0;
    bool valid_ = false, useFloat_ = false;
    DBXTexturePtr texture_;
};
using DBXFrameBufferPtr = std::shared_ptr<ComQuenlarFxDBXFrameBuffer>;

// The canvas handle images are the engine's image textures (same behaviour).
using ComQuenlarFxDBXImageTexture = ComQuenlarFxImageTexture;
using DBXImageTexturePtr = ImageTexturePtr;
