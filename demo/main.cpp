// The demo: the main job on built-in example data, written under the folder given (default out/).
// For now it makes a textured frame, builds its image pyramid and writes every level as a PNG.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "gandalf/gandalf.h"

namespace {

// A frame with rings, a checkerboard and a colour ramp: detail at every pyramid level.
Gan_Image* make_frame(unsigned width, unsigned height) {
  Gan_Image* img = gan_image_alloc(GAN_RGB_COLOUR_IMAGE, GAN_UCHAR, height, width);
  if (!img) return nullptr;
  const double cx = width * 0.5, cy = height * 0.5;
  for (unsigned r = 0; r < height; ++r) {
    for (unsigned c = 0; c < width; ++c) {
      double d = std::hypot(c - cx, r - cy);
      double rings = 0.5 + 0.5 * std::cos(d * d / 900.0);
      bool check = ((c / 16) + (r / 16)) % 2 == 0;
      unsigned char* p = img->row.uc[r] + 3 * c;
      p[0] = (unsigned char)std::lround(255.0 * rings);
      p[1] = (unsigned char)(check ? 200 : 40);
      p[2] = (unsigned char)(255.0 * c / (width - 1));
    }
  }
  return img;
}

bool write_png(const Gan_Image* img, const std::string& path) {
  cv::Mat bgr((int)img->height, (int)img->width, CV_8UC3);
  for (unsigned r = 0; r < img->height; ++r) {
    const unsigned char* s = img->row.uc[r];
    unsigned char* d = bgr.ptr(r);
    for (unsigned c = 0; c < img->width; ++c) {
      d[3 * c] = s[3 * c + 2];
      d[3 * c + 1] = s[3 * c + 1];
      d[3 * c + 2] = s[3 * c];
    }
  }
  return cv::imwrite(path, bgr);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string out = argc > 1 ? argv[1] : "out";
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  if (ec) {
    std::fprintf(stderr, "dorvix-demo: cannot create %s: %s\n", out.c_str(), ec.message().c_str());
    return 1;
  }
  std::printf("dorvix demo (image layer %s), output in %s\n", gan_version_string(), out.c_str());

  const unsigned levels = 5;
  Gan_Image* frame = make_frame(640, 480);
  Gan_ImagePyramid* pyramid = nullptr;
  if (!frame || !gan_image_pyramid_build(frame, nullptr, levels, GAN_PYRAMID_MEAN, 4, &pyramid, nullptr, nullptr)) {
    gan_err_report();
    gan_image_free(frame);
    return 1;
  }
  int status = 0;
  for (unsigned l = 0; l < levels; ++l) {
    const Gan_Image* level = pyramid[l].img;
    std::string path = out + "/pyramid_level" + std::to_string(l) + ".png";
    if (!write_png(level, path)) {
      std::fprintf(stderr, "dorvix-demo: cannot write %s\n", path.c_str());
      status = 1;
      break;
    }
    std::printf("  level %u: %ux%u -> %s\n", l, level->width, level->height, path.c_str());
  }
  gan_image_pyramid_free(pyramid, levels);
  gan_image_free(frame);
  return status;
}
