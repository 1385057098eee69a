#include "paint/DBXTexture.h"

#include <cmath>

#include "foundation/bundle.h"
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
    t->target_ = target == GL_TEXTURE_RECTANGLE_ARB ? GL_TEXTURE_RECTANGLE_ARB : GL_TEXTURE_2D;
    const bool ycbcr = format == GL_YCBCR_422_APPLE;
    t->format_ = ycbcr ? GL_YCBCR_422_APPLE : GL_RGBA;
    t->hint_ = hint == GL_STORAGE_PRIVATE_APPLE || hint == GL_STORAGE_CACHED_APPLE || hint == GL_STORAGE_SHARED_APPLE ? hint : 0;
    t->useFloat_ = useFloat && !ycbcr;
    t->sized_ = ycbcr ? GL_RGB8 : t->useFloat_ ? GL_RGBA32F_ARB : GL_RGBA8;
    t->type_ = ycbcr ? GL_UNSIGNED_SHORT_8_8_APPLE : t->useFloat_ ? GL_FLOAT : GL_UNSIGNED_INT_8_8_8_8_REV;
    t->internal_ = ycbcr ? GL_RGB : t->useFloat_ ? GL_RGBA32F_ARB : GL_RGBA;
    t->level_ = level;
    t->border_ = border ? 1 : 0;
    t->hasMipmaps_ = t->target_ == GL_TEXTURE_2D && mipmaps;
    t->width_ = GLint(std::trunc(bounds.size.width));
    t->height_ = GLint(std::trunc(bounds.size.height));
    t->xoffset_ = GLint(std::trunc(bounds.origin.x));
    t->yoffset_ = GLint(std::trunc(bounds.origin.y));
    if (!t->acquire(nullptr)) return nullptr;
    return t;
}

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
    drainErrors();
    if (pw == 0 || ph == 0) return false;

    if (name_ != 0) glDeleteTextures(1, &name_);
    glGenTextures(1, &name_);
    glBindTexture(target_, name_);
    if (target_ == GL_TEXTURE_2D) {
        glTexParameteri(target_, GL_TEXTURE_WRAP_S, GL_REPEAT);
        glTexParameteri(target_, GL_TEXTURE_WRAP_T, GL_REPEAT);
    }
    drainErrors();  // rectangle targets refuse repeat
    glTexParameteri(target_, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(target_, GL_TEXTURE_MIN_FILTER, hasMipmaps_ ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
    if (target_ == GL_TEXTURE_RECTANGLE_ARB) {
        glTexParameteri(target_, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(target_, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    glTexImage2D(target_, level_, GLint(internal_), width_, height_, border_, format_, type_, pixels);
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

ComQuenlarFxDBXTexture::~ComQuenlarFxDBXTexture() {
    if (name_ != 0 && context_ != nullptr) {
        cgl::ContextScope scope(context_);
        if (scope.ok()) glDeleteTextures(1, &name_);
    }
    if (context_ != nullptr) CGLReleaseContext(context_);
}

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
    f->width_ = GLuint(std::max(0.0, std::trunc(bounds.size.width)));
    f->height_ = GLuint(std::max(0.0, std::trunc(bounds.size.height)));
    f->useFloat_ = useFloat;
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

std::vector<std::uint8_t> ComQuenlarFxDBXFrameBuffer::bitmapWithColorSpace(const CGColorSpaceRef&) const {
    std::vector<std::uint8_t> bitmap(std::size_t(width_) * height_ * 4);
    cgl::ContextScope scope(context_);
    if (!scope.ok() || bitmap.empty()) return {};
    glBindFramebuffer(GL_FRAMEBUFFER_EXT, fbo_);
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

// ---- image texture ---------------------------------------------------------------------------

namespace {
// An address inside this code, to find the bundle it was loaded from.
void bundleAnchor() {}
}  // namespace

DBXImageTexturePtr ComQuenlarFxDBXImageTexture::imageTextureFromImageName(const std::string& name,
                                                                         const std::string& extension) {
    std::shared_ptr<fnd::Bundle> bundle = fnd::Bundle::bundleContainingAddress(reinterpret_cast<const void*>(&bundleAnchor));
    const std::string path = bundle ? bundle->pathForResource(name, extension) : std::string();
    if (path.empty()) {
        DXLOG("File not found: " + name);
        return nullptr;
    }
    DBXImageTexturePtr t = initWithImagePath(path);
    if (!t) DXLOG("Could not init Texture: " + name);
    return t;
}

DBXImageTexturePtr ComQuenlarFxDBXImageTexture::initWithImagePath(const std::string& path) {
    if (path.empty()) return nullptr;
    DBXImageTexturePtr t(new ComQuenlarFxDBXImageTexture);
    t->path_ = path;
    return t;
}

DBXImageTexturePtr ComQuenlarFxDBXImageTexture::initWithBitmap(std::vector<std::uint8_t> bitmap, int width, int height,
                                                               int samplesPerPixel, std::size_t bytesPerRow,
                                                               bool planar) {
    if (width <= 0 || height <= 0 || samplesPerPixel <= 0 ||
        bytesPerRow < std::size_t(width) * std::size_t(samplesPerPixel) || bitmap.size() < bytesPerRow * std::size_t(height))
        return nullptr;
    DBXImageTexturePtr t(new ComQuenlarFxDBXImageTexture);
    t->bitmap_ = std::move(bitmap);
    t->width_ = width;
    t->height_ = height;
    t->samples_ = samplesPerPixel;
    t->bytesPerRow_ = bytesPerRow;
    t->planar_ = planar;
    t->textureBounds_ = CGRectMake(0, 0, width, height);
    t->size_ = {double(width), double(height)};
    return t;
}

ComQuenlarFxDBXImageTexture::~ComQuenlarFxDBXImageTexture() {
    if (name_ != 0 && context_ != nullptr) {
        cgl::ContextScope scope(context_);
        if (scope.ok()) glDeleteTextures(1, &name_);
    }
    if (context_ != nullptr) CGLReleaseContext(context_);
}

void ComQuenlarFxDBXImageTexture::setColorSpace(CGColorSpaceRef cs) {
    std::lock_guard<std::mutex> g(lock_);
    colorSpace_ = std::move(cs);
    if (!path_.empty()) bitmap_.clear();  // rebuilt in that colour space
}

CGSize ComQuenlarFxDBXImageTexture::size() {
    if (size_.width > 0 && size_.height > 0) return size_;
    getBitmap();
    return size_;
}

const std::vector<std::uint8_t>& ComQuenlarFxDBXImageTexture::getBitmap() {
    std::lock_guard<std::mutex> g(lock_);
    if (!bitmap_.empty()) return bitmap_;
    if (path_.empty()) {
        DXLOG("imagePath = nil");
        return bitmap_;
    }
    CIImageRef image = CIImage::imageWithContentsOfFile(path_);
    if (!image) {
        DXLOG("image = nil");
        return bitmap_;
    }
    const CGRect extent = CGRectIntegral(image->extent());
    if (extent.isEmpty()) {
        DXLOG("bounds empty");
        return bitmap_;
    }
    const int w = int(extent.size.width), h = int(extent.size.height);
    std::vector<std::uint8_t> bytes(std::size_t(w) * std::size_t(h) * 4);
    // Drawn source-over onto transparent: premultiplied RGBA in the texture's colour space (sRGB by default).
    const CGColorSpaceRef space = colorSpace_ ? colorSpace_ : CGColorSpaceCreateDeviceRGB();
    if (!CIContext::contextWithOptions()->render(image, bytes.data(), ptrdiff_t(w) * 4, extent, kCIFormatRGBA8, space)) {
        DXLOG("Couldn't alloc bitmap");
        return bitmap_;
    }
    bitmap_ = std::move(bytes);
    width_ = w;
    height_ = h;
    samples_ = 4;
    bytesPerRow_ = std::size_t(w) * 4;
    textureBounds_ = CGRectMake(0, 0, w, h);
    size_ = {double(w), double(h)};
    return bitmap_;
}

GLuint ComQuenlarFxDBXImageTexture::createTexture() {
    const std::vector<std::uint8_t>& bitmap = getBitmap();
    if (bitmap.empty()) return 0;
    CGLContextObj current = CGLGetCurrentContext();
    if (current == nullptr) return 0;
    if (context_ != current) {
        if (context_ != nullptr) CGLReleaseContext(context_);
        context_ = CGLRetainContext(current);
    }
    glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(bytesPerRow_ / std::size_t(samples_)));
    glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
    glPixelStorei(GL_UNPACK_SWAP_BYTES, GL_FALSE);
    glPixelStorei(GL_UNPACK_LSB_FIRST, GL_FALSE);
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_RECTANGLE_ARB, name);
    glTexParameteri(GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    if (planar_ || (samples_ != 3 && samples_ != 4)) {
        DXLOG("invalid bitmap");
    } else {
        const bool rgba = samples_ == 4;
        glTexImage2D(GL_TEXTURE_RECTANGLE_ARB, 0, rgba ? GL_RGBA8 : GL_RGB8, width_, height_, 0, rgba ? GL_RGBA : GL_RGB,
                     GL_UNSIGNED_BYTE, bitmap.data());
    }
    glBindTexture(GL_TEXTURE_RECTANGLE_ARB, 0);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPopClientAttrib();
    if (const GLenum err = glGetError(); err != GL_NO_ERROR) DXLOG_CODE("OpenGL error", err);
    return name;
}

void ComQuenlarFxDBXImageTexture::drawAtPoint(CGPoint p) {
    const CGSize s = size();
    drawWithBounds(CGRectMake(p.x, p.y, s.width, s.height));
}

void ComQuenlarFxDBXImageTexture::drawWithBounds(CGRect r) {
    GLint mode = GL_MODELVIEW;
    glGetIntegerv(GL_MATRIX_MODE, &mode);
    glMatrixMode(GL_TEXTURE);
    glPushMatrix();
    glLoadIdentity();
    const CGPoint corners[4] = {{r.minX(), r.minY()}, {r.minX(), r.maxY()}, {r.maxX(), r.maxY()}, {r.maxX(), r.minY()}};
    if (name_ == 0) getBitmap();
    drawFromRect(textureBounds_, corners);
    glMatrixMode(GL_TEXTURE);
    glPopMatrix();
    glMatrixMode(GLenum(mode));
}

void ComQuenlarFxDBXImageTexture::drawFromRect(CGRect from, const CGPoint to[4]) {
    if (name_ == 0) name_ = createTexture();
    if (name_ == 0) return;
    double y0 = from.minY(), y1 = from.maxY();
    if (flipped_) std::swap(y0, y1);
    const double x0 = from.minX(), x1 = from.maxX();
    glEnable(GL_TEXTURE_RECTANGLE_ARB);
    glBindTexture(GL_TEXTURE_RECTANGLE_ARB, name_);
    glTexParameteri(GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glBegin(GL_QUADS);
    glTexCoord2d(x0, y0), glVertex2d(to[0].x, to[0].y);
    glTexCoord2d(x0, y1), glVertex2d(to[1].x, to[1].y);
    glTexCoord2d(x1, y1), glVertex2d(to[2].x, to[2].y);
    glTexCoord2d(x1, y0), glVertex2d(to[3].x, to[3].y);
    glEnd();
    glBindTexture(GL_TEXTURE_RECTANGLE_ARB, 0);
    glDisable(GL_TEXTURE_RECTANGLE_ARB);
}
