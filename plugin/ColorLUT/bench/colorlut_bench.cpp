// Cube application to a 1080p float frame: our Core Image path against OpenColorIO's CPU processor
// (trilinear) and FFmpeg's lut3d filter, on the same cube, all threads each, in the same run.
#include "colorlut/ColorLUT.h"

#include <OpenColorIO/OpenColorIO.h>
#include <benchmark/benchmark.h>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

namespace OCIO = OCIO_NAMESPACE;

namespace {

constexpr int W = 1920, H = 1080;

// A grade with cross-talk, so that trilinear interpolation matters.
CLUTColor grade(float r, float g, float b) {
  // std::pow has no real result for a negative base with this exponent, hence the floor at 0. The
  // weights in each channel below sum to 1, so white stays white.
  auto f = [](float x) { return std::pow(std::max(x, 0.0f), 0.8f); };
  return {f(0.9f * r + 0.1f * g), f(0.05f * r + 0.9f * g + 0.05f * b), f(0.1f * g + 0.9f * b), 1};
}

// Holds one cube in three forms, bytes for our path, a transform for OpenColorIO and a .cube file
// for FFmpeg, all filled from the same grade values. The input frame is shared as well, so
// differences in time come from the implementations.
struct Fixture {
  int n;
  fnd::Data cube;
  std::string cubeFile;
  std::vector<float> frame;  // RGBA, row 0 at the bottom
  std::shared_ptr<ComQuenlarColor3DLUT> lut;
  CIImageRef image;
  OCIO::ConstCPUProcessorRcPtr ocio;
  explicit Fixture(int n_) : n(n_) {
    cube.resize(size_t(n) * n * n * 16);
    std::string path = (std::filesystem::temp_directory_path() / ("colorlut_bench_" + std::to_string(n) + ".cube")).string();
    std::ofstream out(path);
    out << "LUT_3D_SIZE " << n << "\n";
    auto t = OCIO::Lut3DTransform::Create(unsigned(n));
    t->setInterpolation(OCIO::INTERP_LINEAR);
    for (int b = 0; b < n; ++b)
      for (int g = 0; g < n; ++g)
        for (int r = 0; r < n; ++r) {
          // Dividing by n - 1 puts the last grid point at exactly 1, so n must be at least 2.
          CLUTColor c = grade(float(r) / (n - 1), float(g) / (n - 1), float(b) / (n - 1));
          // Red runs fastest, then green, then blue, as in a .cube file. For n = 33 the point r =
          // 1, g = 2, b = 0 is entry 67, at byte 1072.
          std::memcpy(cube.data() + (size_t(b) * n * n + size_t(g) * n + size_t(r)) * 16, &c, 16);
          t->setValue(unsigned(r), unsigned(g), unsigned(b), c.r, c.g, c.b);
          char line[96];
          // Nine significant digits are enough to bring a float back exactly, so the file carries
          // the same values as the other two forms.
          std::snprintf(line, sizeof line, "%.9g %.9g %.9g\n", c.r, c.g, c.b);
          out << line;
        }
    cubeFile = path;
    lut = ComQuenlarColor3DLUT::initWithLutData(cube, n, "bench");
    frame.resize(size_t(W) * H * 4);
    // The fixed seed gives the same frame in each run of the program.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0, 1);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = (i % 4 == 3) ? 1.0f : u(rng);
    image = CIImage::imageWithBitmapData(frame.data(), frame.size() * 4, size_t(W) * 16, {W, H}, kCIFormatRGBAf, nullptr);
    auto config = OCIO::Config::CreateRaw();
    ocio = config->getProcessor(t)->getOptimizedCPUProcessor(OCIO::BIT_DEPTH_F32, OCIO::BIT_DEPTH_F32, OCIO::OPTIMIZATION_NONE);
  }
};

// Builds each size on first use and keeps it, so the three benchmarks share it. The reference
// stays valid as the map grows.
Fixture& fixture(int n) {
  static std::map<int, std::unique_ptr<Fixture>> f;
  auto& p = f[n];
  if (!p) p = std::make_unique<Fixture>(n);
  return *p;
}

// hardware_concurrency may return 0 when the number is unknown.
unsigned threads() { return std::max(1u, std::thread::hardware_concurrency()); }

void ours(Fixture& f, std::vector<float>& out) {
  auto cs = CGColorSpaceCreateWithName(kCGColorSpaceGenericRGBLinear);
  // The context is made once, on the first call. checkAgreement makes that call before timing
  // starts, so the cost stays out of the results.
  static auto ctx = CIContext::contextWithOptions();
  CIImageRef img = f.lut->applyLut(f.image, {{"colorSpace", CIValue(cs)}});
  ctx->render(img, out.data(), W * 16, CGRectMake(0, 0, W, H), kCIFormatRGBAf, cs);
}

// OpenColorIO's CPU processor applies in place; bands of rows run on all threads.
void ocio(Fixture& f, std::vector<float>& buf) {
  // The copy restores the input that the last call overwrote, and it is part of the measured time.
  std::memcpy(buf.data(), f.frame.data(), buf.size() * 4);
  unsigned t = threads();
  std::vector<std::thread> pool;
  // Rounds up so that no rows are left over: 1080 rows on 16 threads give bands of 68, the last
  // one 60.
  int band = (H + int(t) - 1) / int(t);
  for (unsigned k = 0; k < t; ++k) {
    int y0 = int(k) * band, h = std::min(band, H - y0);
    // With many threads the rows can run out early: 100 threads give bands of 11, and the last
    // would start at row 1089.
    if (h <= 0) break;
    // y0 and h are copied because they change with each turn of the loop; the references stay good
    // until the joins below.
    pool.emplace_back([&, y0, h] {
      OCIO::PackedImageDesc desc(buf.data() + size_t(y0) * W * 4, W, h, 4);
      f.ocio->apply(desc);
    });
  }
  for (auto& th : pool) th.join();
}

// A graph of buffer source, lut3d and sink, set up once together with its input frame, so that run
// times only the filtering. A null graph marks a failed setup.
struct FFGraph {
  AVFilterGraph* graph = nullptr;
  AVFilterContext *src = nullptr, *sink = nullptr;
  AVFrame *in = nullptr, *out = nullptr;
  explicit FFGraph(Fixture& f) {
    graph = avfilter_graph_alloc();
    graph->nb_threads = int(threads());
    char args[256];
    std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=1/25:pixel_aspect=1/1", W, H, int(AV_PIX_FMT_GBRPF32LE));
    AVFilterContext* lut = nullptr;
    std::string lutArgs = "file=" + f.cubeFile + ":interp=trilinear";
    if (avfilter_graph_create_filter(&src, avfilter_get_by_name("buffer"), "in", args, nullptr, graph) < 0 ||
        avfilter_graph_create_filter(&lut, avfilter_get_by_name("lut3d"), "lut", lutArgs.c_str(), nullptr, graph) < 0 ||
        avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph) < 0 ||
        avfilter_link(src, 0, lut, 0) < 0 || avfilter_link(lut, 0, sink, 0) < 0 || avfilter_graph_config(graph, nullptr) < 0) {
      std::fprintf(stderr, "FFmpeg lut3d graph could not be set up\n");
      // Freeing also sets graph to null, which run tests and the destructor accepts.
      avfilter_graph_free(&graph);
      return;
    }
    in = av_frame_alloc();
    in->width = W, in->height = H, in->format = AV_PIX_FMT_GBRPF32LE;
    av_frame_get_buffer(in, 0);
    // gbrp planes: 0 green, 1 blue, 2 red.
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        // Our rows start at the bottom and FFmpeg's at the top, so y = 0 reads row 1079. Alpha is
        // left out, as the planar format has three channels.
        const float* p = f.frame.data() + (size_t(H - 1 - y) * W + x) * 4;
        reinterpret_cast<float*>(in->data[2] + y * in->linesize[2])[x] = p[0];
        reinterpret_cast<float*>(in->data[0] + y * in->linesize[0])[x] = p[1];
        reinterpret_cast<float*>(in->data[1] + y * in->linesize[1])[x] = p[2];
      }
    out = av_frame_alloc();
  }
  ~FFGraph() {
    av_frame_free(&in);
    av_frame_free(&out);
    avfilter_graph_free(&graph);
  }
  bool run() {
    if (!graph) return false;
    // Without the keep flag the source would take over the frame's reference, leaving nothing to
    // send in the next iteration.
    if (av_buffersrc_add_frame_flags(src, in, AV_BUFFERSRC_FLAG_KEEP_REF) < 0) return false;
    if (av_buffersink_get_frame(sink, out) < 0) return false;
    // Releases the result so that out is empty for the next call.
    av_frame_unref(out);
    return true;
  }
};

void BM_Ours(benchmark::State& st) {
  Fixture& f = fixture(int(st.range(0)));
  std::vector<float> out(size_t(W) * H * 4);
  for (auto _ : st) {
    ours(f, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Each iteration handles 2.0736 Mpix; kIsRate divides the total by the elapsed time.
  st.counters["Mpix/s"] = benchmark::Counter(double(W) * H * double(st.iterations()) / 1e6, benchmark::Counter::kIsRate);
}
void BM_OCIO(benchmark::State& st) {
  Fixture& f = fixture(int(st.range(0)));
  std::vector<float> buf(size_t(W) * H * 4);
  for (auto _ : st) {
    ocio(f, buf);
    benchmark::DoNotOptimize(buf.data());
  }
  st.counters["Mpix/s"] = benchmark::Counter(double(W) * H * double(st.iterations()) / 1e6, benchmark::Counter::kIsRate);
}
void BM_FFmpeg(benchmark::State& st) {
  Fixture& f = fixture(int(st.range(0)));
  FFGraph g(f);
  for (auto _ : st)
    if (!g.run()) {
      st.SkipWithError("lut3d failed");
      break;
    }
  st.counters["Mpix/s"] = benchmark::Counter(double(W) * H * double(st.iterations()) / 1e6, benchmark::Counter::kIsRate);
}

// Wall time is needed because the work runs outside the benchmark's own thread. UseRealTime also
// adds "/real_time" to the reported names, which the lookup in main depends on.
BENCHMARK(BM_Ours)->Arg(33)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OCIO)->Arg(33)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FFmpeg)->Arg(33)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each run's time per iteration so that the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Failed runs are not stored, so main finds no time for them and prints no ratio.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (auto& r : runs)
      if (!r.error_occurred && r.iterations > 0) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

// Prints the largest difference over all channels, alpha included; it reports and does not stop
// the program.
void checkAgreement(int n) {
  Fixture& f = fixture(n);
  std::vector<float> a(size_t(W) * H * 4), b(a.size());
  ours(f, a);
  ocio(f, b);
  double worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, double(std::fabs(a[i] - b[i])));
  std::printf("cube %d: max |ours - OpenColorIO| over the frame = %.3g\n", n, worst);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("1920x1080 RGBA float, %u threads\n", threads());
  // These calls also build both fixtures before any timing begins.
  checkAgreement(33);
  checkAgreement(64);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  for (int n : {33, 64}) {
    auto get = [&](const char* name) {
      // Looks for a name such as "BM_Ours/33/real_time"; 0 stands for a benchmark that failed or
      // was filtered out on the command line.
      auto it = rep.times.find(std::string(name) + "/" + std::to_string(n) + "/real_time");
      return it == rep.times.end() ? 0.0 : it->second;
    };
    double o = get("BM_Ours"), c = get("BM_OCIO"), ff = get("BM_FFmpeg");
    // A ratio below 1 means our path took less time.
    if (o > 0 && c > 0) std::printf("cube %d: ours / OpenColorIO time = %.2f\n", n, o / c);
    if (o > 0 && ff > 0) std::printf("cube %d: ours / FFmpeg lut3d time = %.2f\n", n, o / ff);
  }
  benchmark::Shutdown();
  return 0;
}
