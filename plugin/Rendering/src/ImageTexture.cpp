#include "rendering/ImageTexture.h"

#include "foundation/bundle.h"
#include "misc/Log.h"

// ---- image texture ---------------------------------------------------------------------------

namespace {
// An address inside this code, to find the bundle it was loaded from.
void bundleAnchor() {}
}  // namespace

ImageTexturePtr ComQuenlarFxImageTexture::imageTextureFromImageName(const std::string& name,
                                                                         const std::string& extension) {
    std::shared_ptr<fnd::Bundle> bundle = fnd::Bundle::bundleContainingAddress(reinterpret_cast<const void*>(&bundleAnchor));
    const std::string path = bundle ? bundle->pathForResource(name, extension) : std::string();
    if (path.empty()) {
        DXLOG("File not found: " + name);
        return nullptr;
    }
    ImageTexturePtr t = initWithImagePath(path);
    if (!t) DXLOG("Could not init Texture: " + name);
    return t;
}

ImageTexturePtr ComQuenlarFxImageTexture::initWithImagePath(const std::string& path) {
    if (path.empty()) return nullptr;
    ImageTexturePtr t(new ComQuenlarFxImageTexture);
    t->path_ = path;
    return t;
}

ImageTexturePtr ComQuenlarFxImageTexture::initWithBitmap(std::vector<std::uint8_t> bitmap, int width, int height,
                                                               int samplesPerPixel, std::size_t bytesPerRow,
                                                               bool planar) {
    if (width <= 0 || height <= 0 || samplesPerPixel <= 0 ||
        bytesPerRow < std::size_t(width) * std::size_t(samplesPerPixel) || bitmap.size() < bytesPerRow * std::size_t(height))
        return nullptr;
    ImageTexturePtr t(new ComQuenlarFxImageTexture);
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

ComQuenlarFxImageTexture::~ComQuenlarFxImageTexture() {
    if (name_ != 0 && context_ != nullptr) {
        cgl::ContextScope scope(context_);
        if (scope.ok()) glDeleteTextures(1, &name_);
    }
    if (context_ != nullptr) CGLReleaseContext(context_);
}

void ComQuenlarFxImageTexture::setColorSpace(CGColorSpaceRef cs) {
    std::lock_guard<std::mutex> g(lock_);
    colorSpace_ = std::move(cs);
    if (!path_.empty()) bitmap_.clear();  // rebuilt in that colour space
}

CGSize ComQuenlarFxImageTexture::size() {
    if (size_.width > 0 && size_.height > 0) return size_;
    getBitmap();
    return size_;
}

const std::vector<std::uint8_t>& ComQuenlarFxImageTexture::getBitmap() {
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

GLuint ComQuenlarFxImageTexture::createTexture() {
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

void ComQuenlarFxImageTexture::drawAtPoint(CGPoint p) {
    const CGSize s = size();
    drawWithBounds(CGRectMake(p.x, p.y, s.width, s.height));
}

void ComQuenlarFxImageTexture::drawWithBounds(CGRect r) {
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

void ComQuenlarFxImageTexture::drawFromRect(CGRect from, const CGPoint to[4]) {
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
