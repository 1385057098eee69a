// Tracking demo: a generated clip whose frames move by known homographies, tracked frame to frame
// with libvexacore through its exported interface, as the plug-in's shape tracking drives it.
// Prints, per frame pair, the largest corner error of the tracked region and the time of the call,
// and writes the last frame with the true (green) and tracked (red) region under the output folder.
#include <pthread.h>
#include <semaphore.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <vexacore/vexacore.h>

namespace {

// The host side of the library's threading contract: POSIX threads and unnamed semaphores.
struct Thread {
  // Written by pthread_create and needed again by pthread_join, which is why the handle given to
  // the library points at this whole struct rather than at the bare thread id.
  pthread_t id;
  VexaThreadFunction function;
  void* argument;
};

// Adapts the library's thread function to the signature pthread_create expects. It reads the
// struct from the new thread, so the struct must stay allocated after executeThreaded has
// returned.
void* threadMain(void* p) {
  auto* t = static_cast<Thread*>(p);
  t->function(t->argument);
  return nullptr;
}

// On success the handle owns the heap-allocated Thread until destroyThread is called. On failure
// the struct is freed here and the handle is left unwritten.
bool executeThreaded(VexaThreadHandle* handle, VexaThreadFunction function, void* argument) {
  auto* t = new Thread{{}, function, argument};
  if (pthread_create(&t->id, nullptr, threadMain, t) != 0) {
    delete t;
    return false;
  }
  *handle = reinterpret_cast<VexaThreadHandle>(t);
  return true;
}

// Blocks until the thread's function has returned. The delete must follow the join, because
// threadMain may still be reading the struct before then.
bool destroyThread(VexaThreadHandle handle) {
  auto* t = reinterpret_cast<Thread*>(handle);
  const bool ok = pthread_join(t->id, nullptr) == 0;
  delete t;
  return ok;
}

unsigned numThreadsToUse() {
  // sysconf returns -1 when the count is unavailable; the answer then falls back to one thread.
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? unsigned(n) : 1u;
}

// The last argument is ignored, since a POSIX semaphore takes an initial count but no maximum of
// its own. The 0 given to sem_init keeps the semaphore private to this process.
bool createSemaphore(VexaSemaphoreHandle* handle, long initialCount, long) {
  auto* s = new sem_t;
  if (sem_init(s, 0, unsigned(initialCount)) != 0) {
    delete s;
    return false;
  }
  *handle = reinterpret_cast<VexaSemaphoreHandle>(s);
  return true;
}

bool lockSemaphore(VexaSemaphoreHandle h) {
  // A signal can interrupt sem_wait without the semaphore having been taken. EINTR therefore means
  // wait again, and any other error is reported as failure.
  while (sem_wait(reinterpret_cast<sem_t*>(h)) != 0)
    if (errno != EINTR) return false;
  return true;
}

bool unlockSemaphore(VexaSemaphoreHandle h) { return sem_post(reinterpret_cast<sem_t*>(h)) == 0; }

// The memory is released even when sem_destroy fails, so the handle is dead after this call
// whatever it returns.
bool destroySemaphore(VexaSemaphoreHandle h) {
  auto* s = reinterpret_cast<sem_t*>(h);
  const bool ok = sem_destroy(s) == 0;
  delete s;
  return ok;
}

// The initialiser is positional: the functions must stay in the order of the struct's members.
const VexaThreadingCallbacks kCallbacks{executeThreaded, destroyThread,   numThreadsToUse, createSemaphore,
                                        lockSemaphore,   unlockSemaphore, destroySemaphore};

struct ImageDeleter {
  void operator()(Gan_Image* i) const { gan_image_free(i); }
};
using ImagePtr = std::unique_ptr<Gan_Image, ImageDeleter>;

// Expects an 8-bit single-channel matrix. Rows are copied one at a time because either image may
// pad its rows, so the pixels need not form one contiguous block.
ImagePtr greyImage(const cv::Mat& m) {
  ImagePtr img(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, unsigned(m.rows), unsigned(m.cols)));
  for (int r = 0; r < m.rows; ++r) std::memcpy(img->row.v[r], m.ptr(r), size_t(m.cols));
  return img;
}

// Rasterises the quad with OpenCV into a byte image, then carries it over pixel by pixel into the
// library's one-bit mask. Corners are rounded to whole pixels, and the filled polygon includes its
// border.
ImagePtr rectMask(int height, int width, const std::vector<cv::Point2d>& quad) {
  cv::Mat fill = cv::Mat::zeros(height, width, CV_8U);
  std::vector<cv::Point> poly;
  for (const auto& p : quad) poly.emplace_back(int(std::lround(p.x)), int(std::lround(p.y)));
  cv::fillConvexPoly(fill, poly, cv::Scalar(255));
  ImagePtr m(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, unsigned(height), unsigned(width)));
  // Only the inside pixels are set below, so the rest must be cleared first.
  gan_image_fill_zero(m.get());
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (fill.at<uint8_t>(y, x)) gan_image_set_bit(m.get(), y, x, GAN_TRUE);
  return m;
}

// Mixes blurred noise at two scales, so that there is both broad and fine detail to track. The
// fixed seed gives the same picture on each run.
cv::Mat texture(int height, int width) {
  cv::RNG rng(7);
  cv::Mat coarse(height, width, CV_32F), fine(height, width, CV_32F);
  rng.fill(coarse, cv::RNG::UNIFORM, 0.0, 255.0);
  rng.fill(fine, cv::RNG::UNIFORM, 0.0, 255.0);
  cv::GaussianBlur(coarse, coarse, cv::Size(0, 0), 6.0);
  cv::GaussianBlur(fine, fine, cv::Size(0, 0), 1.5);
  cv::Mat sum = coarse * 0.5 + fine * 0.5, out;
  // Blurring pulls the noise towards its mean, so the contrast is stretched again. Stopping at 20
  // and 235 leaves room for the noise and brightness changes added to the frames.
  cv::normalize(sum, sum, 20, 235, cv::NORM_MINMAX);
  sum.convertTo(out, CV_8U);
  return out;
}

// The division by the third coordinate is what makes the perspective terms take effect.
cv::Point2d apply(const cv::Matx33d& H, const cv::Point2d& p) {
  const cv::Vec3d q = H * cv::Vec3d(p.x, p.y, 1.0);
  return {q[0] / q[2], q[1] / q[2]};
}

// The library's homographies act on calibrated points (K⁻¹ applied, third coordinate zh); this is
// the same map between pixel positions, with OpenCV's pixel centres (the library's are at +0.5).
cv::Matx33d pixelHomography(const Gan_Matrix33& H, const Gan_Camera& c) {
  const cv::Matx33d K(c.fx / c.zh, 0, c.x0 / c.zh, 0, c.fy / c.zh, c.y0 / c.zh, 0, 0, 1);
  const cv::Matx33d D(1, 0, 0, 0, 1, 0, 0, 0, 1.0 / c.zh), Di(1, 0, 0, 0, 1, 0, 0, 0, c.zh);
  const cv::Matx33d Hm(H.xx, H.xy, H.xz, H.yx, H.yy, H.yz, H.zx, H.zy, H.zz);
  const cv::Matx33d T(1, 0, 0.5, 0, 1, 0.5, 0, 0, 1), Ti(1, 0, -0.5, 0, 1, -0.5, 0, 0, 1);
  // Read from right to left: T moves to the library's pixel centres (0 becomes 0.5), Di raises the
  // third coordinate from 1 to zh, and K.inv() calibrates. Hm then applies the motion, and K, D
  // and Ti undo those three steps in reverse order.
  return Ti * (D * K * Hm * K.inv() * Di) * T;
}

// Frame k's motion from frame k-1: a drift with a little rotation, zoom and perspective about the
// frame centre.
cv::Matx33d stepHomography(int k, int width, int height) {
  // Depends on k alone, so main gets the identical matrix when it calls this again to check a
  // result. The angle stays within 0.004 radians, the zoom within 0.996 to 1.004, and tx between 1
  // and 5 pixels.
  const double a = 0.004 * std::sin(0.7 * k), s = 1.0 + 0.004 * std::cos(0.5 * k);
  const double tx = 3.0 + 2.0 * std::sin(0.3 * k), ty = 1.5 * std::cos(0.4 * k);
  const double cx = width / 2.0, cy = height / 2.0;
  const cv::Matx33d C(1, 0, cx, 0, 1, cy, 0, 0, 1), Ci(1, 0, -cx, 0, 1, -cy, 0, 0, 1);
  const cv::Matx33d M(s * std::cos(a), -s * std::sin(a), tx, s * std::sin(a), s * std::cos(a), ty, 2e-6, -1e-6, 1);
  return C * M * Ci;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string out = argc > 1 ? argv[1] : "out";
  const int width = 960, height = 540, frames = 12;
  // The extra 200 pixels give a margin of 100 on each side, so the drifting view keeps finding
  // real texture at its edges.
  const cv::Mat base = texture(height + 200, width + 200);

  // Frame k shows the base texture carried by the product of the first k steps.
  std::vector<cv::Matx33d> truth{cv::Matx33d::eye()};
  // The newest step multiplies from the left because it acts last: truth[2] is step 2 times step
  // 1, and truth[0] is the identity.
  for (int k = 1; k < frames; ++k) truth.push_back(stepHomography(k, width, height) * truth.back());
  // Takes base pixel (100, 100) to frame pixel (0, 0), before the motion is applied.
  const cv::Matx33d crop(1, 0, -100, 0, 1, -100, 0, 0, 1);
  std::vector<cv::Mat> clip;
  cv::RNG noise(11);
  for (int k = 0; k < frames; ++k) {
    cv::Mat f, n(height, width, CV_32F);
    cv::warpPerspective(base, f, cv::Mat(truth[k] * crop), cv::Size(width, height), cv::INTER_CUBIC,
                        cv::BORDER_REFLECT);
    // Floating point keeps negative noise and fractions until the final conversion, which rounds
    // and clamps to 0..255.
    f.convertTo(f, CV_32F);
    noise.fill(n, cv::RNG::NORMAL, 0.0, 1.5);
    cv::Mat g;
    // The light changes along with the motion: at k = 10 a grey value of 100 becomes 100 * 0.9 + 5
    // = 95 before noise.
    cv::Mat(f * (1.0 - 0.01 * k) + n + cv::Scalar(0.5 * k)).convertTo(g, CV_8U);
    clip.push_back(g);
  }

  if (vexaInitTracker(&kCallbacks) != VEXA_SUCCESS) {
    std::fprintf(stderr, "tracker initialisation failed: %s\n", vexaLastError() ? vexaLastError() : "");
    return 1;
  }
  Gan_Camera camera;
  vexaGetCamera(width, height, &camera);

  const std::vector<cv::Point2d> region{{352, 174}, {608, 174}, {608, 366}, {352, 366}};
  // Carried forward by each measured step, while region keeps the starting corners for comparison
  // with the truth.
  std::vector<cv::Point2d> tracked = region;
  std::vector<ImagePtr> temporaries;
  std::vector<Gan_Image*> raw;
  // temporaries owns the images and raw only lends their pointers to the library. The count of 17
  // has to agree with the one given in support below.
  for (int i = 0; i < 17; ++i) {
    temporaries.emplace_back(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 0, 0));
    raw.push_back(temporaries.back().get());
  }
  VexaTrackerParameters params{};
  params.minPixelUsage = 0.5;
  params.maxMotion = VexaMaxMotion{20, 20};
  params.trackingModel = 1;  // projective
  Vexa::MotionHeuristic heuristic{0, 0};

  std::printf("tracking a %dx%d region through %d frames of %dx%d (projective model)\n", 256, 192, frames, width,
              height);
  std::printf("%5s %14s %14s %10s\n", "frame", "pair err (px)", "chain err (px)", "time (ms)");
  int failures = 0;
  for (int k = 1; k < frames; ++k) {
    ImagePtr in = greyImage(clip[k - 1]), outImage = greyImage(clip[k]);
    // The mask follows the tracked corners, not the true ones, so an error in one pair shifts the
    // area used for the next, as in a real track.
    ImagePtr mask = rectMask(height, width, tracked);
    VexaTrackerImages images{in.get(), mask.get(), outImage.get(), nullptr};
    VexaTrackerSupportInfo support{17, raw.data(), nullptr};
    Gan_Matrix33 H{1, 0, 0, 0, 1, 0, 0, 0, 1};
    // Only the library call is timed; the image and mask conversions are already done.
    const auto t0 = std::chrono::steady_clock::now();
    const VexaResult r = vexaTrackUsingPlanarModel(&images, &params, &support, &H, &heuristic);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (r != VEXA_SUCCESS) {
      std::printf("%5d  track failed (%u): %s\n", k, r, vexaLastError() ? vexaLastError() : "");
      ++failures;
      // tracked and the search range stay as they were, so later chain errors include the motion
      // of the skipped pair.
      continue;
    }
    const cv::Matx33d step = pixelHomography(H, camera), trueStep = stepHomography(k, width, height);
    double pairErr = 0, chainErr = 0;
    for (auto& p : tracked) {
      // Both maps are applied to the same point, so this must come before p is overwritten. It
      // isolates the error of this pair, whereas chainErr accumulates all steps since frame 0.
      pairErr = std::max(pairErr, cv::norm(apply(step, p) - apply(trueStep, p)));
      p = apply(step, p);
    }
    const cv::Matx33d trueChain = truth[k];
    for (size_t i = 0; i < region.size(); ++i)
      chainErr = std::max(chainErr, cv::norm(tracked[i] - apply(trueChain, region[i])));
    std::printf("%5d %14.4f %14.4f %10.1f\n", k, pairErr, chainErr, ms);
    // The next search range follows the motion just measured, as the plug-in does.
    VexaMaxMotion next{};
    // If the conversion fails, the previous range remains in force.
    if (vexaMotionHeuristicToMaxMotion(&heuristic, &next) == VEXA_SUCCESS) params.maxMotion = next;
  }
  vexaReleaseTracker();

  cv::Mat shown;
  cv::cvtColor(clip.back(), shown, cv::COLOR_GRAY2BGR);
  auto outline = [&](const std::vector<cv::Point2d>& q, const cv::Scalar& colour, int thickness) {
    for (size_t i = 0; i < q.size(); ++i) cv::line(shown, q[i], q[(i + 1) % q.size()], colour, thickness, cv::LINE_AA);
  };
  std::vector<cv::Point2d> trueQuad;
  for (const auto& p : region) trueQuad.push_back(apply(truth.back(), p));
  outline(trueQuad, cv::Scalar(0, 200, 0), 5);  // wide, so it shows around the tracked outline
  outline(tracked, cv::Scalar(0, 0, 255), 1);
  const std::string png = out + "/track-demo-last.png";
  bool written = false;
  // imwrite can report failure by returning false or by throwing; either way written stays false
  // and the exit status is 1.
  try {
    written = cv::imwrite(png, shown);
  } catch (const cv::Exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  if (!written) {
    std::fprintf(stderr, "could not write %s\n", png.c_str());
    return 1;
  }
  std::printf("wrote %s\n", png.c_str());
  // A failed pair still lets the picture be written, but shows in the exit status.
  return failures == 0 ? 0 : 1;
}
