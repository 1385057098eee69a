// dorvix-fxhost: lists a plug-in bundle's effects, or renders a clip through one of them.
//
//   dorvix-fxhost list BUNDLE [--host-id ID] [--host-version V] [--fxplug-version M.N]
//   dorvix-fxhost render BUNDLE --effect NAME|UUID (--input FILE | --generate WxH:FRAMES[:FPS])
//                 [--param ID=V[,V...]]... [--frames FIRST:COUNT] [--depth 8|16|32]
//                 (--png-dir DIR | --video FILE) [host options]
#include "fxhost/Host.h"
#include "fxhost/Output.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: dorvix-fxhost list BUNDLE [--host-id ID] [--host-version V] [--fxplug-version M.N]\n"
               "       dorvix-fxhost render BUNDLE --effect NAME|UUID (--input FILE | --generate WxH:FRAMES[:FPS])\n"
               "                     [--param ID=V[,V...]]... [--frames FIRST:COUNT] [--depth 8|16|32]\n"
               "                     (--png-dir DIR | --video FILE)\n");
  return 2;
}

bool parseDoubles(const std::string& text, std::vector<double>* out) {
  out->clear();
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(start, end - start);
    char* tail = nullptr;
    const double v = std::strtod(item.c_str(), &tail);
    if (item.empty() || !tail || *tail != '\0') return false;
    out->push_back(v);
    start = end + 1;
  }
  return !out->empty();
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
  std::string effect, input, generate, pngDir, video;
  std::vector<std::pair<FxParameterID, std::vector<double>>> params;
  long long first = 0, count = -1;
  int depth = 8;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--host-id" && next(&v)) identity.bundleIdentifier = v;
    else if (a == "--host-version" && next(&v)) identity.version = v;
    else if (a == "--fxplug-version" && next(&v)) {
      if (std::sscanf(v.c_str(), "%d.%d", &identity.fxplugMajor, &identity.fxplugMinor) != 2)
        return fail("--fxplug-version takes MAJOR.MINOR");
    } else if (a == "--effect" && next(&v)) effect = v;
    else if (a == "--input" && next(&v)) input = v;
    else if (a == "--generate" && next(&v)) generate = v;
    else if (a == "--png-dir" && next(&v)) pngDir = v;
    else if (a == "--video" && next(&v)) video = v;
    else if (a == "--depth" && next(&v)) depth = std::atoi(v.c_str());
    else if (a == "--frames" && next(&v)) {
      if (std::sscanf(v.c_str(), "%lld:%lld", &first, &count) != 2 || first < 0 || count <= 0)
        return fail("--frames takes FIRST:COUNT");
    } else if (a == "--param" && next(&v)) {
      const size_t eq = v.find('=');
      std::vector<double> values;
      char* tail = nullptr;
      const std::string idText = eq == std::string::npos ? std::string() : v.substr(0, eq);
      const unsigned long id = std::strtoul(idText.c_str(), &tail, 10);
      if (eq == std::string::npos || idText.empty() || !tail || *tail != '\0' || !parseDoubles(v.substr(eq + 1), &values))
        return fail("--param takes ID=VALUE[,VALUE...], not '" + v + "'");
      params.emplace_back(static_cast<FxParameterID>(id), values);
    } else {
      return usage();
    }
  }

  fxhost::Host host(identity);
  fnd::Error error;
  if (!host.loadBundle(bundle, &error)) return fail(error.localizedDescription());

  if (command == "list") {
    for (const fxhost::EffectInfo& e : host.effects()) {
      const char* kind = e.description.kind == FxEffectKind::Filter      ? "filter"
                         : e.description.kind == FxEffectKind::Generator ? "generator"
                                                                         : "transition";
      std::printf("%s\t%s\t%s\t%s\n", e.description.uuid.c_str(), kind, e.description.group.c_str(),
                  e.description.name.c_str());
    }
    return 0;
  }
  if (command != "render") return usage();
  if (effect.empty()) return fail("render needs --effect");
  if (pngDir.empty() == video.empty()) return fail("render needs one of --png-dir or --video");
  if (depth != 8 && depth != 16 && depth != 32) return fail("--depth takes 8, 16 or 32");

  std::shared_ptr<fxhost::Clip> clip;
  if (!input.empty()) {
    clip = fxhost::Clip::fromMediaFile(input, &error);
    if (!clip) return fail(error.localizedDescription());
  } else if (!generate.empty()) {
    int w = 0, h = 0, fps = 25;
    long long frames = 0;
    if (std::sscanf(generate.c_str(), "%dx%d:%lld:%d", &w, &h, &frames, &fps) < 3 || w <= 0 || h <= 0 ||
        frames <= 0 || fps <= 0 || w > 8192 || h > 8192)
      return fail("--generate takes WIDTHxHEIGHT:FRAMES[:FPS]");
    clip = fxhost::Clip::generated(w, h, CMTimeMake(1, fps), frames, [](std::int64_t index, fxhost::Frame& f) {
      for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; ++x) {
          float* p = &f.rgba[(static_cast<size_t>(y) * f.width + x) * 4];
          p[0] = float(x) / float(f.width);
          p[1] = float(y) / float(f.height);
          p[2] = float(index % 25) / 25.0f;
          p[3] = 1.0f;
        }
    });
  }
  if (clip) host.setClip(clip);
  auto instance = host.instantiate(effect, &error);
  if (!instance) return fail(error.localizedDescription());
  for (auto [id, values] : params) {
    // Colours may be given without alpha; the current alpha stays.
    const fxhost::Parameter* p = instance->parameter(id);
    if (p && p->kind == fxhost::ParameterKind::Color && values.size() == 3) values.push_back(instance->valuesAt(id, 0)[3]);
    if (!instance->userSetValue(id, values, 0)) return fail("parameter " + std::to_string(id) + " does not take that value");
  }

  const long long total = count > 0 ? count : host.effectDuration() - first;
  if (total <= 0) return fail("no frames to render");
  fxhost::VideoWriter writer;
  fxhost::RenderOptions options;
  options.depth = depth;
  for (long long n = 0; n < total; ++n) {
    const double frame = double(host.placement().start + first + n);
    auto bitmap = instance->render(frame, options, &error);
    if (!bitmap) return fail(error.localizedDescription());
    if (!pngDir.empty()) {
      char name[64];
      std::snprintf(name, sizeof name, "/frame%05lld.png", first + n);
      if (!fxhost::writePNG(*bitmap, pngDir + name, &error)) return fail(error.localizedDescription());
    } else {
      if (n == 0 && !writer.open(video, int(bitmap->width()), int(bitmap->height()), host.frameDuration(), &error))
        return fail(error.localizedDescription());
      if (!writer.write(*bitmap, &error)) return fail(error.localizedDescription());
    }
  }
  if (!video.empty() && !writer.close(&error)) return fail(error.localizedDescription());
  return 0;
}
