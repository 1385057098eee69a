// Throughput of the layer's image kernels next to OpenCV's on the same data in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <opencv2/imgproc.hpp>

#include "gandalf/gandalf.h"

namespace {

constexpr int kW = 1920, kH = 1080;

cv::Mat frame(int type) {
  cv::Mat m(kH, kW, type);
  // The upper bound of randu is exclusive, so bytes run from 0 to 254 and floats stay below 1.
  cv::randu(m, 0, CV_MAT_DEPTH(type) == CV_32F ? 1 : 255);
  return m;
}

Gan_Image* image_of(const cv::Mat& m, Gan_Type type) {
  Gan_Image* img = gan_image_alloc(GAN_GREY_LEVEL_IMAGE, type, m.rows, m.cols);
  // Copying row by row means neither image needs contiguous rows; type must have the element size
  // of m, which sets the byte count.
  for (int r = 0; r < m.rows; ++r) std::memcpy(img->row.v[r], m.ptr(r), m.cols * m.elemSize());
  return img;
}

void BM_HalveGandalf(benchmark::State& state) {
  cv::Mat m = frame(CV_8UC1);
  Gan_Image* src = image_of(m, GAN_UCHAR);
  // Allocated before the timed loop, so the loop measures the kernel alone.
  Gan_Image* dst = gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, kH / 2, kW / 2);
  for (auto _ : state) benchmark::DoNotOptimize(gan_image_halve_size(src, dst));
  // Counts source pixels, 1920 * 1080 = 2073600 per iteration, as the OpenCV counterpart does, so
  // the rates compare directly.
  state.SetItemsProcessed(state.iterations() * kW * kH);
  gan_image_free(dst);
  gan_image_free(src);
}
BENCHMARK(BM_HalveGandalf);

void BM_HalveOpenCV(benchmark::State& state) {
  cv::Mat m = frame(CV_8UC1), out;
  // At exactly half size INTER_AREA averages each 2 x 2 block.
  for (auto _ : state) cv::resize(m, out, cv::Size(kW / 2, kH / 2), 0, 0, cv::INTER_AREA);
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_HalveOpenCV);

void BM_GaussGandalf(benchmark::State& state) {
  cv::Mat m = frame(CV_32FC1);
  Gan_Image* src = image_of(m, GAN_FLOAT);
  Gan_Image* tmp = gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, kH, kW);
  Gan_Image* dst = gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, kH, kW);
  Gan_Mask1D* mask = gan_gauss_mask_new(GAN_FLOAT, 1.5, 13, 1.0, nullptr);
  for (auto _ : state) {
    // The blur is split into two one-dimensional passes; the second reads what the first left in
    // tmp, so their order matters.
    gan_image_convolve1Dx_q(src, GAN_ALL_CHANNELS, GAN_EDGE_BEHAVIOUR_REPEAT, mask, tmp);
    gan_image_convolve1Dy_q(tmp, GAN_ALL_CHANNELS, GAN_EDGE_BEHAVIOUR_REPEAT, mask, dst);
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
  gan_mask1D_free(mask);
  gan_image_free(dst);
  gan_image_free(tmp);
  gan_image_free(src);
}
BENCHMARK(BM_GaussGandalf);

void BM_GaussOpenCV(benchmark::State& state) {
  cv::Mat m = frame(CV_32FC1), out;
  // Size 13 and sigma 1.5 repeat the numbers given to the mask in BM_GaussGandalf.
  for (auto _ : state) cv::GaussianBlur(m, out, cv::Size(13, 13), 1.5, 1.5, cv::BORDER_REPLICATE);
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_GaussOpenCV);

}  // namespace

BENCHMARK_MAIN();
