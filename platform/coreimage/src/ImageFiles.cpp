// Image files through OpenCV's codecs.
#include "Internal.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

CIImageRef CIImage::imageWithContentsOfFile(const std::string& path) {
  cv::Mat m;
  try {
    m = cv::imread(path, cv::IMREAD_UNCHANGED | cv::IMREAD_ANYDEPTH | cv::IMREAD_ANYCOLOR);
  } catch (const cv::Exception& e) {
    CILog("imageWithContentsOfFile " + path + ": " + e.what());
    return nullptr;
  }
  if (m.empty() || m.cols > 65536 || m.rows > 65536) return nullptr;
  bool isFloat = m.depth() == CV_32F || m.depth() == CV_64F;
  double scale = m.depth() == CV_8U ? 1.0 / 255 : m.depth() == CV_16U ? 1.0 / 65535 : 1.0;
  cv::Mat rgba;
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
  auto cs = CGColorSpaceCreateWithName(isFloat ? kCGColorSpaceGenericRGBLinear : kCGColorSpaceSRGB);
  return imageWithBitmapData(f.data, f.total() * 16, f.step, {double(f.cols), double(f.rows)}, kCIFormatRGBAf, cs);
}

bool CIContext::writePNG(const CIImageRef& image, const CGRect& bounds, const std::string& path) const {
  CIIntRect r = ciimpl::roundOut(bounds);
  if (!image || r.empty()) return false;
  auto px = renderRGBAf(image, bounds, CGColorSpaceCreateWithName(kCGColorSpaceSRGB));
  if (px.empty()) return false;
  cv::Mat f(r.h, r.w, CV_32FC4, px.data());
  cv::Mat out(r.h, r.w, CV_8UC4);
  for (int y = 0; y < r.h; ++y) {
    const auto* s = f.ptr<cv::Vec4f>(r.h - 1 - y);
    auto* d = out.ptr<cv::Vec4b>(y);
    for (int x = 0; x < r.w; ++x) {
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
