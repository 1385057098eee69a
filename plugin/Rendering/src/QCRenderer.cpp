#include "rendering/QCRenderer.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

std::shared_ptr<ComQuenlarFxQCRenderer> ComQuenlarFxQCRenderer::create(CGLContextObj share, int bits,
                                                                       std::shared_ptr<qc::QCComposition> composition,
                                                                       std::string* why) {
  if (!composition) {
    if (why) *why = "no composition";
    return nullptr;
  }
  std::shared_ptr<ComQuenlarFxQCRenderer> r(new ComQuenlarFxQCRenderer);
  r->bits_ = bits;
  std::string error;
  r->context_ = cgl::Context::create(bits, 0, share, &error);
  if (!r->context_) {
    if (why) *why = "no OpenGL context for the composition: " + error;
    return nullptr;
  }
  cgl::ContextScope scope(r->context_.get());
  fnd::Error qcError;
  r->renderer_ = qc::QCRenderer::create(r->context_.get(), CGLGetPixelFormat(r->context_.get()), "sRGB",
                                        std::move(composition), &qcError);
  if (!r->renderer_) {
    if (why) *why = "composition cannot be rendered: " + qcError.description();
    return nullptr;
  }
  return r;
}

ComQuenlarFxQCRenderer::~ComQuenlarFxQCRenderer() {
  if (!context_) return;
  cgl::ContextScope scope(context_.get());
  renderer_.reset();
  framebuffer_.release();
}

bool ComQuenlarFxQCRenderer::setValue(const fnd::Value& value, const std::string& key) {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  return renderer_ && renderer_->setValue(value, key);
}

bool ComQuenlarFxQCRenderer::hasInputKey(const std::string& key) const {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  return renderer_ && renderer_->composition()->inputPort(key) != nullptr;
}

fnd::Value ComQuenlarFxQCRenderer::valueForOutputKey(const std::string& key) const {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  return renderer_ ? renderer_->valueForOutputKey(key) : fnd::Value();
}

bool ComQuenlarFxQCRenderer::renderToPixels(int width, int height, double time, const fnd::Dictionary& arguments,
                                            std::vector<float>* rgba, std::string* why) {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  if (width <= 0 || height <= 0) {
    if (why) *why = "empty output";
    return false;
  }
  cgl::ContextScope scope(context_.get());
  if (!scope.ok()) {
    if (why) *why = "the composition's context cannot be made current";
    return false;
  }
  if (framebuffer_.width() != width || framebuffer_.height() != height || !framebuffer_.framebuffer()) {
    framebuffer_.release();
    const GLenum format = bits_ == 32 ? GL_RGBA32F : bits_ == 16 ? GL_RGBA16F : GL_RGBA8;
    if (!framebuffer_.create(width, height, format)) {
      if (why) *why = "no frame buffer for the composition: " + framebuffer_.error();
      return false;
    }
  }
  width_ = width;
  height_ = height;
  framebuffer_.bind();
  glClearColor(0, 0, 0, 0);
  glClear(GL_COLOR_BUFFER_BIT);
  const bool ok = renderer_->renderAtTime(time, arguments);
  if (!ok) {
    if (why) *why = "composition render failed: " + renderer_->lastError().description();
    cgl::Framebuffer::unbind();
    return false;
  }
  if (rgba) *rgba = framebuffer_.readRGBAFloat();
  cgl::Framebuffer::unbind();
  return true;
}

void dorvixDrawErrorsIntoPixels(std::vector<float>& rgba, int width, int height,
                                const std::vector<std::string>& lines) {
  if (lines.empty() || width <= 0 || height <= 0 || rgba.size() < size_t(width) * height * 4) return;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return;
  }
  cairo_t* cr = cairo_create(surface);
  const double fontSize = std::clamp(height / 18.0, 9.0, 24.0);
  const double lineHeight = fontSize * 1.3;
  const double band = std::min<double>(height, lineHeight * double(lines.size()) + fontSize * 0.6);
  cairo_set_source_rgba(cr, 0.35, 0.0, 0.0, 0.85);
  cairo_rectangle(cr, 0, 0, width, band);
  cairo_fill(cr);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, fontSize);
  cairo_set_source_rgba(cr, 1, 1, 1, 1);
  double y = fontSize * 1.1;
  for (const auto& line : lines) {
    cairo_move_to(cr, fontSize * 0.4, y);
    cairo_show_text(cr, line.c_str());
    y += lineHeight;
  }
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  const unsigned char* px = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  // Cairo's rows run top down and are premultiplied BGRA; ours run bottom up, premultiplied RGBA.
  for (int row = 0; row < height; ++row) {
    const unsigned char* src = px + size_t(row) * stride;
    float* dst = &rgba[size_t(height - 1 - row) * width * 4];
    for (int x = 0; x < width; ++x) {
      const float a = src[x * 4 + 3] / 255.0f;
      if (a <= 0) continue;
      const float b = src[x * 4 + 0] / 255.0f, g = src[x * 4 + 1] / 255.0f, r = src[x * 4 + 2] / 255.0f;
      float* d = &dst[x * 4];
      d[0] = r + d[0] * (1 - a);
      d[1] = g + d[1] * (1 - a);
      d[2] = b + d[2] * (1 - a);
      d[3] = a + d[3] * (1 - a);
    }
  }
  cairo_surface_destroy(surface);
}
