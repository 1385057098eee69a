/*
 * Wraps an OpenGL texture, and an offscreen frame buffer that renders into such a texture, each
 * holding a retained CGL context. The texture factory normalises the requested format, then
 * acquire() probes, allocates and checks the GL object. The frame buffer factory gets its colour
 * texture through that same factory and adds a depth render buffer. Creation, destruction, image
 * conversion and pixel read-back enter the stored context through a cgl::ContextScope, whereas
 * bind, unbind, enable, reset, disable, map and unmap issue GL calls directly and need the right
 * context to be current already.
 */
#include "paint/DBXTexture.h"

#include <cmath>

#include "misc/Log.h"

#ifndef GL_STORAGE_CACHED_APPLE
#define GL_STORAGE_CACHED_APPLE 0x85BE
#endif
#ifndef GL_STORAGE_SHARED_APPLE
#define GL_STORAGE_SHARED_APPLE 0x85BF
#endif

namespace {

const char* glErrorText(GLenum e) {
    switch (e) {
        case GL_INVALID_ENUM: return "invalid enumerant";
        case GL_INVALID_VALUE: return "invalid value";
        case GL_INVALID_OPERATION: return "invalid operation";
        case GL_OUT_OF_MEMORY: return "out of memory";
        case GL_INVALID_FRAMEBUFFER_OPERATION: return "invalid framebuffer operation";
        default: return "unknown error";
    }
}

// glGetError hands back one recorded flag per call, so clearing old errors takes a loop. The cap
// of 16 keeps it from spinning forever where the call goes on reporting an error, as can happen
// without a valid context.
void drainErrors() {
    for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
    }
}

}  // namespace

// ---- texture ---------------------------------------------------------------------------------

DBXTexturePtr ComQuenlarFxDBXTexture::initWithBounds(CGRect bounds, GLenum target, GLint level, GLenum format,
                                                     GLenum hint, bool border, bool mipmaps, bool useFloat,
                                                     CGLContextObj context) {
    if (context == nullptr) return nullptr;
    DBXTexturePtr t(new ComQuenlarFxDBXTexture);
    t->context_ = CGLRetainContext(context);
    // A target other than the rectangle one becomes GL_TEXTURE_2D, so the methods below have just
    // two cases to deal with.
    t->target_ = target == GL_TEXTURE_RECTANGLE_ARB ? GL_TEXTURE_RECTANGLE_ARB : GL_TEXTURE_2D;
    // YCbCr takes precedence over float and switches it off; other formats are stored as RGBA.
    // With useFloat, an RGBA texture gets GL_FLOAT data in 32-bit float channels, without it 8
    // bits per channel.
    const bool ycbcr = format == GL_YCBCR_422_APPLE;
    t->format_ = ycbcr ? GL_YCBCR_422_APPLE : GL_RGBA;
    // An unknown hint becomes 0. The cached and shared hints are kept here but make acquire()
    // fail, so 0 and private storage are the two that can lead to a texture.
    t->hint_ = hint == GL_STORAGE_PRIVATE_APPLE || hint == GL_STORAGE_CACHED_APPLE || hint == GL_STORAGE_SHARED_APPLE ? hint : 0;
    t->useFloat_ = useFloat && !ycbcr;
    t->sized_ = ycbcr ? GL_RGB8 : t->useFloat_ ? GL_RGBA32F_ARB : GL_RGBA8;
    t->type_ = ycbcr ? GL_UNSIGNED_SHORT_8_8_APPLE : t->useFloat_ ? GL_FLOAT : GL_UNSIGNED_INT_8_8_8_8_REV;
    t->internal_ = ycbcr ? GL_RGB : t->useFloat_ ? GL_RGBA32F_ARB : GL_RGBA;
    t->level_ = level;
    t->border_ = border ? 1 : 0;
    t->hasMipmaps_ = t->target_ == GL_TEXTURE_2D && mipmaps;
    // Truncation goes toward zero: a width of 99.9 gives 99, an origin of -1.5 gives -1. A width
    // or height under 1 ends up zero or negative, which acquire() refuses.
    t->width_ = GLint(std::trunc(bounds.size.width));
    t->height_ = GLint(std::trunc(bounds.size.height));
    t->xoffset_ = GLint(std::trunc(bounds.origin.x));
    t->yoffset_ = GLint(std::trunc(bounds.origin.y));
    // On failure the smart pointer destroys the object, and its destructor gives back the context
    // retained above.
    if (!t->acquire(nullptr)) return nullptr;
    return t;
}

// Creates the GL texture, filled from pixels if given. A GL error after the old texture is gone
// leaves name_ at 0; the earlier failures return before name_ is touched, so a texture from a
// previous call survives them.
bool ComQuenlarFxDBXTexture::acquire(const void* pixels) {
    if (width_ <= 0 || height_ <= 0) return false;
    if (hint_ == GL_STORAGE_CACHED_APPLE) {
        DXLOG("Surface not supported");
        return false;
    }
    if (hint_ == GL_STORAGE_SHARED_APPLE) {
        DXLOG("Sharing not supported");
        return false;
    }
    cgl::ContextScope scope(context_);
    if (!scope.ok()) return false;
    drainErrors();
    // The proxy tells whether the implementation can hold a texture of this kind and size.
    glTexImage2D(GL_PROXY_TEXTURE_2D, level_, GLint(internal_), width_, height_, border_, format_, type_, nullptr);
    GLint pw = 0, ph = 0;
    glGetTexLevelParameteriv(GL_PROXY_TEXTURE_2D, level_, GL_TEXTURE_WIDTH, &pw);
    glGetTexLevelParameteriv(GL_PROXY_TEXTURE_2D, level_, GL_TEXTURE_HEIGHT, &ph);
    // A refused probe is judged by its size of 0, so error flags it raised are thrown away instead
    // of being blamed on the real upload.
    drainErrors();
    if (pw == 0 || ph == 0) return false;

    if (name_ != 0) glDeleteTextures(1, &name_);
    glGenTextures(1, &name_);
    glBindTexture(target_, name_);
    if (target_ == GL_TEXTURE_2D) {
        glTexParameteri(target_, GL_TEXTURE_WRAP_S, GL_REPEAT);
        glTexParameteri(target_, GL_TEXTURE_WRAP_T, GL_REPEAT);
    }
    // The final error check thus covers just the filter, clamp, upload and mipmap calls that
    // follow.
    drainErrors();  // rectangle targets refuse repeat
    glTexParameteri(target_, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(target_, GL_TEXTURE_MIN_FILTER, hasMipmaps_ ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
    if (target_ == GL_TEXTURE_RECTANGLE_ARB) {
        glTexParameteri(target_, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(target_, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    // With null pixels, as passed by initWithBounds(), GL allocates the storage but leaves its
    // contents undefined.
    glTexImage2D(target_, level_, GLint(internal_), width_, height_, border_, format_, type_, pixels);
    // Generating the chain reads the uploaded image, so it has to follow the upload while the
    // texture is still bound.
    if (hasMipmaps_) glGenerateMipmap(target_);
    glBindTexture(target_, 0);
    const GLenum err = glGetError();
    if (err != GL_NO_ERROR) {
        DXLOG_CODE("GLError", err);
        glDeleteTextures(1, &name_);
        name_ = 0;
        return false;
    }
    return true;
}

// The texture name belongs to the retained context, so that context must be current for the delete
// and is released after it.
ComQuenlarFxDBXTexture::~ComQuenlarFxDBXTexture() {
    if (name_ != 0 && context_ != nullptr) {
        cgl::ContextScope scope(context_);
        if (scope.ok()) glDeleteTextures(1, &name_);
    }
    if (context_ != nullptr) CGLReleaseContext(context_);
}

// Works on the texture's own unit, then makes unit 0 active again, so code that follows can count
// on unit 0. unbind() undoes the steps in reverse.
void ComQuenlarFxDBXTexture::bind() const {
    glActiveTexture(unit_);
    glEnable(target_);
    glBindTexture(target_, name_);
    glActiveTexture(GL_TEXTURE0);
}

void ComQuenlarFxDBXTexture::unbind() const {
    glActiveTexture(unit_);
    glBindTexture(target_, 0);
    glDisable(target_);
    glActiveTexture(GL_TEXTURE0);
}

// Returns null if the context can't be entered or the image can't be made. The texture's image
// starts at the origin, so the translation moves it to where the bounds were.
CIImageRef ComQuenlarFxDBXTexture::ciImageWithColorSpace(const CGColorSpaceRef& colorSpace) const {
    cgl::ContextScope scope(context_);
    if (!scope.ok()) return nullptr;
    CIImageRef image = CIImage::imageWithTexture(name_, CGSize{double(width_), double(height_)}, isFlipped(),
                                                 colorSpace, target_);
    if (!image) return nullptr;
    return image->imageByApplyingTransform(CGAffineTransformMakeTranslation(xoffset_, yoffset_));
}

// ---- frame buffer ----------------------------------------------------------------------------

DBXFrameBufferPtr ComQuenlarFxDBXFrameBuffer::initWithBounds(CGRect bounds, GLenum target, GLenum format, GLint level,
                                                             bool useFloat, CGLContextObj context) {
    if (context == nullptr) return nullptr;
    DBXFrameBufferPtr f(new ComQuenlarFxDBXFrameBuffer);
    f->context_ = CGLRetainContext(context);
    f->target_ = target;
    f->format_ = format;
    f->level_ = level;
    f->xOffset_ = GLint(std::trunc(bounds.origin.x));
    f->yOffset_ = GLint(std::trunc(bounds.origin.y));
    // The size fields are unsigned and converting a negative double to them is undefined, hence
    // the clamp to 0. A size of 0 then makes createTexture() fail.
    f->width_ = GLuint(std::max(0.0, std::trunc(bounds.size.width)));
    f->height_ = GLuint(std::max(0.0, std::trunc(bounds.size.height)));
    f->useFloat_ = useFloat;
    // createTexture() reads the fields above, so they have to be set first.
    f->texture_ = f->createTexture();
    if (!f->texture_) {
        DXLOG("Couldn't create texture");
        return nullptr;
    }
    cgl::ContextScope scope(context);
    if (!scope.ok()) return nullptr;
    glGenRenderbuffers(1, &f->renderBuffer_);
    if (f->renderBuffer_ == 0) {
        DXLOG(">> ERROR: OpenGL FBO 2D - Failed creating a render buffer!");
        return nullptr;
    }
    glBindRenderbuffer(GL_RENDERBUFFER_EXT, f->renderBuffer_);
    // The depth storage takes the colour texture's size, because EXT_framebuffer_object treats
    // attachments of different sizes as incomplete.
    glRenderbufferStorage(GL_RENDERBUFFER_EXT, GL_DEPTH_COMPONENT32, GLsizei(f->width_), GLsizei(f->height_));
    glBindRenderbuffer(GL_RENDERBUFFER_EXT, 0);
    glGenFramebuffers(1, &f->fbo_);
    if (f->fbo_ == 0) {
        DXLOG(">> ERROR: OpenGL FBO 2D - Failed creating a frmae buffer!");
    } else {
        glBindRenderbuffer(GL_RENDERBUFFER_EXT, f->renderBuffer_);
        glBindFramebuffer(GL_FRAMEBUFFER_EXT, f->fbo_);
        glFramebufferTexture2D(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, f->target_, f->texture_->name(), f->level_);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER_EXT, GL_DEPTH_ATTACHMENT_EXT, GL_RENDERBUFFER_EXT, f->renderBuffer_);
        const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER_EXT);
        // Both bindings are cleared before the status is judged, so the failure path doesn't leave
        // this frame buffer bound either.
        glBindRenderbuffer(GL_RENDERBUFFER_EXT, 0);
        glBindFramebuffer(GL_FRAMEBUFFER_EXT, 0);
        if (status != GL_FRAMEBUFFER_COMPLETE_EXT) {
            DXLOG("glCheckFramebufferStatusEXT failed");
            return nullptr;
        }
        f->valid_ = true;
    }
    if (const GLenum err = glGetError(); err != GL_NO_ERROR) DXLOG(std::string("OpenGL Error: ") + glErrorText(err));
    return f;
}

// The GL objects made here go first. The texture then deletes its own name, through the context
// reference it holds itself, and this object's reference is dropped last.
ComQuenlarFxDBXFrameBuffer::~ComQuenlarFxDBXFrameBuffer() {
    if ((fbo_ != 0 || renderBuffer_ != 0) && context_ != nullptr) {
        cgl::ContextScope scope(context_);
        if (scope.ok()) {
            if (fbo_ != 0) glDeleteFramebuffers(1, &fbo_);
            if (renderBuffer_ != 0) glDeleteRenderbuffers(1, &renderBuffer_);
        }
    }
    texture_.reset();
    if (context_ != nullptr) CGLReleaseContext(context_);
}

DBXTexturePtr ComQuenlarFxDBXFrameBuffer::createTexture() const {
    return ComQuenlarFxDBXTexture::initWithBounds(CGRectMake(xOffset_, yOffset_, width_, height_), target_, level_,
                                                  format_, 0, false, false, useFloat_, context_);
}

void ComQuenlarFxDBXFrameBuffer::enable() const {
    glEnable(target_);
    glBindFramebuffer(GL_FRAMEBUFFER_EXT, fbo_);
    glBindRenderbuffer(GL_RENDERBUFFER_EXT, renderBuffer_);
    reset();
}

// One unit equals one pixel with the origin at the lower left, so a 640 by 480 buffer spans 0 to
// 640 and 0 to 480. Nothing is pushed and disable() restores neither viewport nor matrices, so a
// caller that needs the old ones must save them before enable().
void ComQuenlarFxDBXFrameBuffer::reset() const {
    glViewport(0, 0, GLsizei(width_), GLsizei(height_));
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, double(width_), 0, double(height_), -10, 10);
    glMatrixMode(GL_TEXTURE);
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
}

void ComQuenlarFxDBXFrameBuffer::disable() const {
    glBindRenderbuffer(GL_RENDERBUFFER_EXT, 0);
    glBindFramebuffer(GL_FRAMEBUFFER_EXT, 0);
    glDisable(target_);
}

bool ComQuenlarFxDBXFrameBuffer::map() const {
    glBindFramebuffer(GL_FRAMEBUFFER_EXT, fbo_);
    return false;
}

bool ComQuenlarFxDBXFrameBuffer::unmap() const {
    glBindFramebuffer(GL_FRAMEBUFFER_EXT, 0);
    return false;
}

// Returns 4 bytes per pixel, in R, G, B, A order on a little-endian machine, with the bottom row
// first as glReadPixels delivers it. A 640 by 480 buffer gives 1228800 bytes. An empty vector
// means a zero size or a context that couldn't be entered.
std::vector<std::uint8_t> ComQuenlarFxDBXFrameBuffer::bitmapWithColorSpace(const CGColorSpaceRef&) const {
    std::vector<std::uint8_t> bitmap(std::size_t(width_) * height_ * 4);
    cgl::ContextScope scope(context_);
    if (!scope.ok() || bitmap.empty()) return {};
    glBindFramebuffer(GL_FRAMEBUFFER_EXT, fbo_);
    // The pack settings decide where glReadPixels writes. A leftover row length or skip would push
    // it past the end of the tightly packed vector, so they are reset here, and the pop gives the
    // caller's values back.
    glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glPixelStorei(GL_PACK_SKIP_ROWS, 0);
    glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
    glReadPixels(0, 0, GLsizei(width_), GLsizei(height_), GL_RGBA, GL_UNSIGNED_INT_8_8_8_8_REV, bitmap.data());
    glPopClientAttrib();
    glBindFramebuffer(GL_FRAMEBUFFER_EXT, 0);
    if (const GLenum err = glGetError(); err != GL_NO_ERROR) DXLOG_CODE("OpenGL error", err);
    return bitmap;
}

