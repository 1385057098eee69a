// Frames per second of the render path at 1920 × 1080 with 1, 4 and 16 motion-blur samples, 8 and
// 16 bits, beside FFmpeg's tmix averaging the same number of 1080p frames (the accumulation share).
#include "aehost/ComQuenlarAERenderer.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
}

#include <cstdio>
#include <vector>

namespace {

// Two benchmarks share one frame size and report a rate in output frames. The first takes a
// composition through a renderer into a host-style pixel buffer, the second pushes one prepared
// frame repeatedly through a buffer, tmix and buffersink graph. In both, set-up stays outside the
// timed loop and one iteration counts as one frame however many samples it takes, so the fps
// figures can be set side by side.
constexpr int W = 1920, H = 1080;

std::shared_ptr<qc::QCComposition> composition() {
  // A trivial look: the cost is the samples, the accumulation, the read-back and the conversion.
  return qc::QCComposition::compositionWithPropertyList(fnd::dict(
      {{"fragment", "void main() { gl_FragColor = vec4(qc_texCoord, fract(qc_time), 1.0); }"}}));
}

void BM_RenderPath(benchmark::State& st) {
  const long samples = st.range(0), depth = st.range(1);
  auto r = ComQuenlarAERenderer::initWithComposition(composition(), {W, H}, {W, H}, depth);
  if (!r) {
    st.SkipWithError("no renderer");
    return;
  }
  // Four channels of one or two bytes each: a row is 7680 bytes at 8 bits and 15360 at 16, and
  // rowbytes below must agree with this size.
  std::vector<uint8_t> pixels(size_t(W) * H * (depth == 16 ? 8 : 4));
  PF_EffectWorld out{};
  out.width = W;
  out.height = H;
  out.rowbytes = W * (depth == 16 ? 8 : 4);
  out.world_flags = PF_WorldFlag_WRITEABLE | (depth == 16 ? PF_WorldFlag_DEEP : 0);
  out.data = pixels.data();
  double t = 0;
  for (auto _ : st) {
    r->beginRenderingWithShutterFrames(samples);
    // Samples lie 0.01 s apart, so 16 of them reach t + 0.15, well past the 1/30 s step to the
    // next frame.
    for (long i = 0; i < samples; ++i) r->doRenderAtTime(t + 0.01 * double(i));
    r->endRenderingWithOutput(&out, {{0, 0}, {double(W), double(H)}});
    t += 1.0 / 30;
    benchmark::DoNotOptimize(pixels.data());
  }
  st.counters["fps"] = benchmark::Counter(double(st.iterations()), benchmark::Counter::kIsRate);
}
// Six runs, each sample count at each depth; wall time also counts waiting on work done outside
// this thread.
BENCHMARK(BM_RenderPath)->ArgsProduct({{1, 4, 16}, {8, 16}})->Unit(benchmark::kMillisecond)->UseRealTime();

// FFmpeg's tmix over `samples` frames: one averaged 1080p frame per `samples` frames pushed.
void BM_FFmpegTmix(benchmark::State& st) {
  const int samples = int(st.range(0));
  AVFilterGraph* graph = avfilter_graph_alloc();
  AVFilterContext *src = nullptr, *mix = nullptr, *sink = nullptr;
  char args[160], mixArgs[32];
  std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=1/30:pixel_aspect=1/1", W, H, int(AV_PIX_FMT_RGBA));
  std::snprintf(mixArgs, sizeof mixArgs, "frames=%d", samples);
  // The chain stops at the first failure; the graph owns its filter contexts, so freeing it is
  // enough on that path.
  if (avfilter_graph_create_filter(&src, avfilter_get_by_name("buffer"), "in", args, nullptr, graph) < 0 ||
      avfilter_graph_create_filter(&mix, avfilter_get_by_name("tmix"), "mix", mixArgs, nullptr, graph) < 0 ||
      avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph) < 0 ||
      avfilter_link(src, 0, mix, 0) < 0 || avfilter_link(mix, 0, sink, 0) < 0 || avfilter_graph_config(graph, nullptr) < 0) {
    avfilter_graph_free(&graph);
    st.SkipWithError("FFmpeg tmix graph could not be set up");
    return;
  }
  AVFrame* in = av_frame_alloc();
  in->width = W, in->height = H, in->format = AV_PIX_FMT_RGBA;
  av_frame_get_buffer(in, 0);
  // Rows are addressed through linesize because FFmpeg may pad them beyond W * 4 bytes. The value
  // keeps the low 8 bits: x = 300, y = 5 gives 297, stored as 41.
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W * 4; ++x) in->data[0][y * in->linesize[0] + x] = uint8_t(x ^ y);
  AVFrame* out = av_frame_alloc();
  int64_t pts = 0;
  bool failed = false;
  for (auto _ : st) {
    for (int i = 0; i < samples && !failed; ++i) {
      // Timestamps count in 1/30 s units and keep rising across iterations.
      in->pts = pts++;
      // KEEP_REF leaves the caller's reference intact, so the same frame can be pushed again.
      failed = av_buffersrc_add_frame_flags(src, in, AV_BUFFERSRC_FLAG_KEEP_REF) < 0;
    }
    if (failed) {
      st.SkipWithError("FFmpeg tmix refused a frame");
      break;
    }
    while (av_buffersink_get_frame(sink, out) >= 0) av_frame_unref(out);
  }
  st.counters["fps"] = benchmark::Counter(double(st.iterations()), benchmark::Counter::kIsRate);
  av_frame_free(&in);
  av_frame_free(&out);
  avfilter_graph_free(&graph);
}
BENCHMARK(BM_FFmpegTmix)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
