// Image files through OpenCV's codecs; PDF documents (vector artwork) through Poppler.
#include "Internal.h"

#include <cairo.h>
#include <poppler.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

// The first page at one pixel per point, premultiplied, in sRGB.
CIImageRef imageWithPDF(const std::string& path) {
  std::error_code ec;
  // g_filename_to_uri accepts only absolute paths, so a relative path has to be made absolute
  // first.
  const std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return nullptr;
  gchar* uri = g_filename_to_uri(abs.c_str(), nullptr, nullptr);
  if (!uri) return nullptr;
  PopplerDocument* doc = poppler_document_new_from_file(uri, nullptr, nullptr);
  g_free(uri);
  if (!doc) return nullptr;
  CIImageRef out;
  // A document without pages takes the null branch, which skips rendering and returns null after
  // the document is released. The page is a reference of its own and needs its own unref below.
  if (PopplerPage* page = poppler_document_get_n_pages(doc) > 0 ? poppler_document_get_page(doc, 0) : nullptr) {
    double pw = 0, ph = 0;
    poppler_page_get_size(page, &pw, &ph);
    const int w = int(std::ceil(pw)), h = int(std::ceil(ph));
    // Fractional page sizes were rounded up, so 595.3 points give 596 pixels and no edge is cut
    // off. An empty page, or a side above 16384, returns null before anything is allocated.
    if (w > 0 && h > 0 && w <= 16384 && h <= 16384) {
      // A new ARGB32 surface starts fully transparent, so areas the page does not paint keep alpha
      // 0.
      cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
      cairo_t* cr = cairo_create(s);
      poppler_page_render(page, cr);
      cairo_destroy(cr);
      // Cairo may hold back drawing; the flush completes it before the pixels are read directly
      // from memory.
      cairo_surface_flush(s);
      const unsigned char* data = cairo_image_surface_get_data(s);
      const int stride = cairo_image_surface_get_stride(s);
      std::vector<float> px(std::size_t(w) * std::size_t(h) * 4);
      // Cairo rows run top first as native-endian premultiplied ARGB; images here run bottom first.
      for (int y = 0; y < h; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::size_t(y) * std::size_t(stride));
        // With h = 3, source row 0 is written to row 2 and source row 2 to row 0.
        float* dst = &px[std::size_t(h - 1 - y) * std::size_t(w) * 4];
        for (int x = 0; x < w; ++x) {
          const std::uint32_t v = row[x];
          // For example, v = 0x80402010 splits into red 0x40, green 0x20, blue 0x10 and alpha
          // 0x80, each divided by 255.
          dst[x * 4 + 0] = float((v >> 16) & 0xff) / 255.f;
          dst[x * 4 + 1] = float((v >> 8) & 0xff) / 255.f;
          dst[x * 4 + 2] = float(v & 0xff) / 255.f;
          dst[x * 4 + 3] = float(v >> 24) / 255.f;
        }
      }
      // The row pointers above point into the surface, so it can go only after the last row is
      // copied to px.
      cairo_surface_destroy(s);
      out = CIImage::imageWithBitmapData(px.data(), px.size() * 4, std::size_t(w) * 16, {double(w), double(h)}, kCIFormatRGBAf,
                                         CGColorSpaceCreateWithName(kCGColorSpaceSRGB));
    }
    g_object_unref(page);
  }
  g_object_unref(doc);
  return out;
}

}  // namespace

// The lower-cased extension alone picks the PDF route, so "A.PDF" goes there too; other files are
// left to OpenCV to recognise. Failures return null.
CIImageRef CIImage::imageWithContentsOfFile(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (ext == ".pdf") return imageWithPDF(path);
  cv::Mat m;
  try {
    m = cv::imread(path, cv::IMREAD_UNCHANGED | cv::IMREAD_ANYDEPTH | cv::IMREAD_ANYCOLOR);
  } catch (const cv::Exception& e) {
    CILog("imageWithContentsOfFile " + path + ": " + e.what());
    return nullptr;
  }
  if (m.empty() || m.cols > 65536 || m.rows > 65536) return nullptr;
  bool isFloat = m.depth() == CV_32F || m.depth() == CV_64F;
  // Integer samples are scaled to 0..1, so 255 in 8 bits and 65535 in 16 bits both become 1. Other
  // depths keep their values.
  double scale = m.depth() == CV_8U ? 1.0 / 255 : m.depth() == CV_16U ? 1.0 / 65535 : 1.0;
  cv::Mat rgba;
  // OpenCV decodes colour as BGR, so the channels are swapped here. Grey and three-channel files
  // gain an opaque alpha; other channel counts, such as two, return null.
  switch (m.channels()) {
    case 1: cv::cvtColor(m, rgba, cv::COLOR_GRAY2RGBA); break;
    case 3: cv::cvtColor(m, rgba, cv::COLOR_BGR2RGBA); break;
    case 4: cv::cvtColor(m, rgba, cv::COLOR_BGRA2RGBA); break;
    default: return nullptr;
  }
  cv::Mat f;
  rgba.convertTo(f, CV_32FC4, scale);
  // Files store straight alpha with the top row first; images here are premultiplied, bottom row first.
  cv::flip(f, f, 0);
  for (int y = 0; y < f.rows; ++y) {
    auto* p = f.ptr<cv::Vec4f>(y);
    for (int x = 0; x < f.cols; ++x) p[x][0] *= p[x][3], p[x][1] *= p[x][3], p[x][2] *= p[x][3];
  }
  // Floating-point files are tagged as linear light, integer files as sRGB.
  auto cs = CGColorSpaceCreateWithName(isFloat ? kCGColorSpaceGenericRGBLinear : kCGColorSpaceSRGB);
  return imageWithBitmapData(f.data, f.total() * 16, f.step, {double(f.cols), double(f.rows)}, kCIFormatRGBAf, cs);
}

// Renders the bounds in sRGB and undoes both conventions of the layer: rows are flipped to top
// first and colour is divided by alpha.
bool CIContext::writePNG(const CIImageRef& image, const CGRect& bounds, const std::string& path) const {
  CIIntRect r = ciimpl::roundOut(bounds);
  if (!image || r.empty()) return false;
  auto px = renderRGBAf(image, bounds, CGColorSpaceCreateWithName(kCGColorSpaceSRGB));
  if (px.empty()) return false;
  // This Mat only wraps the memory of px, so px must stay alive and unresized while f is read.
  cv::Mat f(r.h, r.w, CV_32FC4, px.data());
  cv::Mat out(r.h, r.w, CV_8UC4);
  for (int y = 0; y < r.h; ++y) {
    const auto* s = f.ptr<cv::Vec4f>(r.h - 1 - y);
    auto* d = out.ptr<cv::Vec4b>(y);
    for (int x = 0; x < r.w; ++x) {
      // Alpha 0 gives k = 0 instead of a division by zero. Premultiplied red 0.25 at alpha 0.5
      // gives k = 2 and a stored red of 0.5 * 255, rounded to 128.
      float a = s[x][3], k = a > 0 ? 1 / a : 0;
      d[x] = cv::Vec4b(cv::saturate_cast<uchar>(s[x][2] * k * 255), cv::saturate_cast<uchar>(s[x][1] * k * 255),
                       cv::saturate_cast<uchar>(s[x][0] * k * 255), cv::saturate_cast<uchar>(a * 255));
    }
  }
  try {
    return cv::imwrite(path, out);
  } catch (const cv::Exception& e) {
    CILog("writePNG " + path + ": " + e.what());
    return false;
  }
}
