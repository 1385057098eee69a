// dorvix-fxhost: lists a plug-in bundle's effects, or renders a clip through one of them.
//
//   dorvix-fxhost list BUNDLE [--host-id ID] [--host-version V] [--fxplug-version M.N]
//   dorvix-fxhost render BUNDLE --effect NAME|UUID (--input FILE | --generate WxH:FRAMES[:FPS])
//                 [--param ID=V[,V...]]... [--frames FIRST:COUNT] [--depth 8|16|32]
//                 (--png-dir DIR | --video FILE [--codec NAME]) [host options]
//
// Renders report progress on stderr. A frame the effect could only draw an error into (its
// composition missing, invalid or not compiling) fails the render with the effect's message.
#include "fxhost/Host.h"
#include "fxhost/Output.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Status 2 sets a malformed command line apart from the status 1 that fail returns.
int usage() {
  std::fprintf(stderr,
               "usage: dorvix-fxhost list BUNDLE [--host-id ID] [--host-version V] [--fxplug-version M.N]\n"
               "       dorvix-fxhost render BUNDLE --effect NAME|UUID (--input FILE | --generate WxH:FRAMES[:FPS])\n"
               "                     [--param ID=V[,V...]]... [--frames FIRST:COUNT] [--depth 8|16|32]\n"
               "                     (--png-dir DIR | --video FILE [--codec NAME])\n"
               "       (--codec is an FFmpeg video encoder; the default is libx264, H.264)\n");
  return 2;
}

// Whole-text numbers only: no sign for unsigned types, no spaces, no trailing characters, no
// overflow, and finite for floating point.
template <class T>
bool parseNumber(std::string_view text, T* out) {
  if (text.empty()) return false;
  T v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it cannot use, so "12a" ends before the "a" and is
  // refused. *out is written only on success.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if constexpr (std::is_floating_point_v<T>)
    if (!std::isfinite(v)) return false;
  *out = v;
  return true;
}

// "A<sep>B<sep>C…" into exactly `count` (or, with optional, count - 1) numbers.
template <class T>
bool parseList(std::string_view text, char separator, size_t count, std::vector<T>* out, bool lastOptional = false) {
  out->clear();
  while (true) {
    // Without a further separator cut is npos and substr takes all the remaining text. An empty
    // piece, as after the last colon in "1:", is refused by parseNumber.
    const size_t cut = text.find(separator);
    T v{};
    if (!parseNumber(text.substr(0, cut), &v)) return false;
    out->push_back(v);
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  // With count 3 and an optional last item, "8:3" gives two numbers and passes because 2 + 1 == 3.
  return out->size() == count || (lastOptional && out->size() + 1 == count);
}

bool parseDoubles(const std::string& text, std::vector<double>* out) {
  // The expected count is taken from the text itself, so any length passes and only a malformed
  // number fails: "1,0,0" has two commas and gives three values.
  return parseList(text, ',', std::count(text.begin(), text.end(), ',') + 1, out);
}

int fail(const std::string& message) {
  std::fprintf(stderr, "dorvix-fxhost: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string command = argv[1];
  const std::string bundle = argv[2];
  fxhost::HostIdentity identity;
  std::string effect, input, generate, pngDir, video, codec = fxhost::kDefaultVideoCodec;
  // Collected here and applied later, because values can only be set once the effect has been
  // instantiated.
  std::vector<std::pair<FxParameterID, std::vector<double>>> params;
  // A count of -1 means every frame from first to the end.
  long long first = 0, count = -1;
  bool framesGiven = false;
  int depth = 8;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances i only when a value follows. An option left without its value therefore matches no
    // branch and ends in usage().
    auto next = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--host-id" && next(&v)) identity.bundleIdentifier = v;
    else if (a == "--host-version" && next(&v)) identity.version = v;
    else if (a == "--fxplug-version" && next(&v)) {
      std::vector<int> mn;
      // The numbers are parsed as signed, so "-1.0" gets through parseList and must be refused
      // here. Indexing mn is valid because success guarantees two entries.
      if (!parseList(v, '.', 2, &mn) || mn[0] < 0 || mn[1] < 0) return fail("--fxplug-version takes MAJOR.MINOR, not '" + v + "'");
      identity.fxplugMajor = mn[0];
      identity.fxplugMinor = mn[1];
    } else if (a == "--effect" && next(&v)) effect = v;
    else if (a == "--input" && next(&v)) input = v;
    else if (a == "--generate" && next(&v)) generate = v;
    else if (a == "--png-dir" && next(&v)) pngDir = v;
    else if (a == "--video" && next(&v)) video = v;
    else if (a == "--codec" && next(&v)) codec = v;
    else if (a == "--depth" && next(&v)) {
      // Checks only that this is a number; the permitted depths are tested once the whole command
      // line is read.
      if (!parseNumber(v, &depth)) return fail("--depth takes 8, 16 or 32, not '" + v + "'");
    } else if (a == "--frames" && next(&v)) {
      std::vector<long long> fc;
      if (!parseList(v, ':', 2, &fc) || fc[0] < 0 || fc[1] <= 0) return fail("--frames takes FIRST:COUNT, not '" + v + "'");
      first = fc[0];
      count = fc[1];
      framesGiven = true;
    } else if (a == "--param" && next(&v)) {
      const size_t eq = v.find('=');
      std::vector<double> values;
      FxParameterID id = 0;
      // Splits at the first "=": "2=1,0,0" gives id 2 and the values 1, 0, 0.
      if (eq == std::string::npos || !parseNumber(std::string_view(v).substr(0, eq), &id) ||
          !parseDoubles(v.substr(eq + 1), &values))
        return fail("--param takes ID=VALUE[,VALUE...], not '" + v + "'");
      params.emplace_back(id, values);
    } else {
      return usage();
    }
  }

  // The identity must be complete before the bundle is loaded, as a plug-in can choose its effects
  // by the host's name and version.
  fxhost::Host host(identity);
  fnd::Error error;
  if (!host.loadBundle(bundle, &error)) return fail(error.localizedDescription());

  if (command == "list") {
    for (const fxhost::EffectInfo& e : host.effects()) {
      const char* kind = e.description.kind == FxEffectKind::Filter      ? "filter"
                         : e.description.kind == FxEffectKind::Generator ? "generator"
                                                                         : "transition";
      // Tab-separated on stdout, while errors go to stderr, so scripts can read the list.
      std::printf("%s\t%s\t%s\t%s\n", e.description.uuid.c_str(), kind, e.description.group.c_str(),
                  e.description.name.c_str());
    }
    // The plug-in's own messages above say where it looked.
    if (host.effects().empty()) return fail("plug-in bundle '" + bundle + "' registered no effects");
    return 0;
  }
  if (command != "render") return usage();
  if (effect.empty()) return fail("render needs --effect");
  // The two are equal when both are missing or both are given, so this demands exactly one output.
  if (pngDir.empty() == video.empty()) return fail("render needs one of --png-dir or --video");
  if (depth != 8 && depth != 16 && depth != 32) return fail("--depth takes 8, 16 or 32");

  std::shared_ptr<fxhost::Clip> clip;
  // --input wins if --generate is given too. With neither, clip stays null and the effect is
  // instantiated without one.
  if (!input.empty()) {
    clip = fxhost::Clip::fromMediaFile(input, &error);
    if (!clip) return fail(error.localizedDescription());
  } else if (!generate.empty()) {
    const size_t x = generate.find('x');
    std::vector<long long> size, timing;
    // "16x8:3" is cut at the "x" into size {16} and timing {8, 3}; as no rate follows, fps becomes
    // 25.
    if (x == std::string::npos || !parseList(std::string_view(generate).substr(0, x), 'x', 1, &size) ||
        !parseList(std::string_view(generate).substr(x + 1), ':', 3, &timing, true))
      return fail("--generate takes WIDTHxHEIGHT:FRAMES[:FPS], not '" + generate + "'");
    const long long w = size[0], h = timing[0], frames = timing[1], fps = timing.size() > 2 ? timing[2] : 25;
    // These limits also keep the narrowing casts to int and int32_t below within range.
    if (w <= 0 || h <= 0 || frames <= 0 || fps <= 0 || w > 8192 || h > 8192 || fps > 1000 || frames > 10000000)
      return fail("--generate takes WIDTHxHEIGHT:FRAMES[:FPS] within 8192x8192, 1000 fps and 10000000 frames");
    clip = fxhost::Clip::generated(int(w), int(h), CMTimeMake(1, std::int32_t(fps)), frames, [](std::int64_t index, fxhost::Frame& f) {
      for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; ++x) {
          float* p = &f.rgba[(static_cast<size_t>(y) * f.width + x) * 4];
          // Divides by the width, not width - 1, so red stays below 1: the last of 16 columns is
          // 15 / 16.
          p[0] = float(x) / float(f.width);
          p[1] = float(y) / float(f.height);
          // Blue repeats every 25 frames whatever the frame rate: frame 30 gives 5 / 25 = 0.2.
          p[2] = float(index % 25) / 25.0f;
          p[3] = 1.0f;
        }
    });
  }
  // The clip is set before instantiation, so that the effect starts out with its input in place.
  if (clip) host.setClip(clip);
  auto instance = host.instantiate(effect, &error);
  if (!instance) return fail(error.localizedDescription());
  for (auto [id, values] : params) {
    // Colours may be given without alpha; the current alpha stays.
    const fxhost::Parameter* p = instance->parameter(id);
    // "1,0,0" for a colour becomes 1, 0, 0 and the alpha at frame 0. values is a copy, so params
    // is unchanged.
    if (p && p->kind == fxhost::ParameterKind::Color && values.size() == 3) values.push_back(instance->valuesAt(id, 0)[3]);
    if (!instance->userSetValue(id, values, 0)) return fail("parameter " + std::to_string(id) + " does not take that value");
  }

  const long long available = host.effectDuration();
  // Compares count with what is left instead of adding first and count, which could overflow. With
  // 10 frames, 8:3 is refused because 3 > 2. Without a clip, the range is not checked against a
  // length.
  if (clip && framesGiven && (first >= available || count > available - first))
    return fail("--frames " + std::to_string(first) + ":" + std::to_string(count) + " lies past the clip's " +
                std::to_string(available) + " frames");
  // Without --frames, first is 0 and the total is the whole effect duration.
  const long long total = count > 0 ? count : available - first;
  if (total <= 0) return fail("no frames to render");
  fxhost::VideoWriter writer(codec);
  bool videoOpen = false;
  auto abandon = [&](const std::string& message) {
    // A video cut short is removed rather than left looking complete.
    if (videoOpen) {
      // Closed before removal, with no error object, so the message that caused the stop is the
      // one reported.
      writer.close(nullptr);
      std::remove(video.c_str());
    }
    return fail(message);
  };
  fxhost::RenderOptions options;
  options.depth = depth;
  // Descriptor 2 is stderr, where progress is written.
  const bool tty = ::isatty(2);
  // No tenth is ever -1, so the first frame gets a line even when its tenth is 0.
  long long reported = -1;
  for (long long n = 0; n < total; ++n) {
    // n counts from the start of the requested range; the effect is asked for timeline frames, so
    // the clip's placement is added.
    const double frame = double(host.placement().start + first + n);
    auto bitmap = instance->render(frame, options, &error);
    if (!bitmap) return abandon(error.localizedDescription());
    // render can return a bitmap although the effect drew an error into it, so a non-null result
    // is not enough.
    const std::vector<std::string> problems = instance->plugIn()->lastRenderErrors();
    if (!problems.empty()) {
      std::string text;
      for (const std::string& p : problems) text += (text.empty() ? "" : "; ") + p;
      return abandon("effect '" + effect + "' failed on frame " + std::to_string(first + n) + ": " + text);
    }
    if (!pngDir.empty()) {
      char name[64];
      // Names use the requested numbers, not n: "--frames 5:2" writes frame00005.png and
      // frame00006.png.
      std::snprintf(name, sizeof name, "/frame%05lld.png", first + n);
      if (!fxhost::writePNG(*bitmap, pngDir + name, &error)) return fail(error.localizedDescription());
    } else {
      // Opened only now because the size comes from the first rendered bitmap. If opening fails,
      // videoOpen is still false and nothing is removed.
      if (n == 0) {
        if (!writer.open(video, int(bitmap->width()), int(bitmap->height()), host.frameDuration(), &error))
          return fail(error.localizedDescription());
        videoOpen = true;
      }
      if (!writer.write(*bitmap, &error)) return abandon(error.localizedDescription());
    }
    // Progress: a line updated in place on a terminal, else a line at each tenth.
    const long long done = n + 1, tenth = done * 10 / total;
    if (tty) {
      std::fprintf(stderr, "\rdorvix-fxhost: frame %lld of %lld", done, total);
    } else if (tenth != reported) {
      std::fprintf(stderr, "dorvix-fxhost: rendered %lld of %lld frames\n", done, total);
      reported = tenth;
    }
  }
  // Ends the line that "\r" kept rewriting, so the closing message starts on its own.
  if (tty) std::fprintf(stderr, "\n");
  if (videoOpen) {
    videoOpen = false;
    // Closing can still fail after every frame was accepted, and then the file is removed as well.
    if (!writer.close(&error)) {
      std::remove(video.c_str());
      return fail(error.localizedDescription());
    }
  }
  std::fprintf(stderr, "dorvix-fxhost: wrote %lld frames to %s\n", total, (video.empty() ? pngDir : video).c_str());
  return 0;
}
