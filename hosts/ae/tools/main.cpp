// dorvix-aehost: loads a plug-in of the second host and drives it as that host does.
//
//   dorvix-aehost run PLUGIN [--premiere] [--size WxH] [--depth 8|16] [--frames N]
//                 [--shutter-angle DEG] [--shutter-phase DEG] [--motion-blur-samples N]
//                 [--flatten-out FILE] [--restore FILE] [--ppm-dir DIR]
//
// Prints every command with its result and the message the plug-in left for the user. With
// --restore the session starts from stored sequence data instead of a new sequence.
#include "aeref/Host.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Returns 2, so a caller can tell a malformed command line from a failed run, which gives 1.
int usage() {
  std::fprintf(stderr,
               "usage: dorvix-aehost run PLUGIN [--premiere] [--size WxH] [--depth 8|16] [--frames N]\n"
               "                     [--shutter-angle DEG] [--shutter-phase DEG] [--motion-blur-samples N]\n"
               "                     [--flatten-out FILE] [--restore FILE] [--ppm-dir DIR]\n");
  return 2;
}

// Returns the exit code so that main can report and leave in one statement.
int fail(const std::string& message) {
  std::fprintf(stderr, "dorvix-aehost: %s\n", message.c_str());
  return 1;
}

// Writes a binary PPM with 8 bits per channel and drops alpha. The depth must match the pixel
// layout of the world, because it alone selects how the bytes are read. If the file cannot be
// opened the writes do nothing and the result is false.
bool writePPM(const std::string& path, const PF_EffectWorld& w, int depth) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << w.width << " " << w.height << "\n255\n";
  for (A_long y = 0; y < w.height; ++y)
    for (A_long x = 0; x < w.width; ++x) {
      // Rows are stepped by rowbytes and not by width, since a row may carry padding.
      const auto* row = static_cast<const uint8_t*>(w.data) + size_t(y) * size_t(w.rowbytes);
      if (depth == 16) {
        // 16-bit channels run up to 32768, so 16384 becomes 16384 * 255 / 32768 = 127, rounded
        // down. The product stays within int.
        const auto* p = reinterpret_cast<const PF_Pixel16*>(row) + x;
        const char rgb[3] = {char(p->red * 255 / PF_MAX_CHAN16), char(p->green * 255 / PF_MAX_CHAN16),
                             char(p->blue * 255 / PF_MAX_CHAN16)};
        out.write(rgb, 3);
      } else {
        const auto* p = reinterpret_cast<const PF_Pixel8*>(row) + x;
        const char rgb[3] = {char(p->red), char(p->green), char(p->blue)};
        out.write(rgb, 3);
      }
    }
  return bool(out);
}

// One line per command. The column widths are part of what the command-line test matches.
void print(const aeref::CommandRecord& r) {
  std::printf("%-28s %6d", aeref::commandName(r.cmd), int(r.result));
  if (!r.message.empty()) {
    // Messages may contain carriage returns as line breaks; turning them into spaces keeps each
    // record on a single line.
    std::string m = r.message;
    for (char& c : m)
      if (c == '\n' || c == '\r') c = ' ';
    std::printf("  \"%s\"", m.c_str());
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  // At least three arguments guarantee that argv[2], the plug-in path, exists; options start after
  // it.
  if (argc < 3 || std::string(argv[1]) != "run") return usage();
  aeref::HostOptions options;
  A_long frames = 3;
  std::string flattenOut, restore, ppmDir;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the option's value and moves the loop index past it. With no value left it returns
    // false, so the condition fails, the remaining branches do not match either, and the chain
    // ends in the usage text.
    auto next = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--premiere") {
      options.applID = PF_APPL_ID_PREMIERE;
    } else if (a == "--size" && next(&v)) {
      // Both numbers must be read: 64x36 gives 2 matches, while 64 alone gives 1 and is refused.
      if (std::sscanf(v.c_str(), "%dx%d", &options.width, &options.height) != 2 || options.width <= 0 ||
          options.height <= 0)
        return fail("bad size " + v);
    } else if (a == "--depth" && next(&v)) {
      // atoi yields 0 for text that is not a number, which the next check rejects as well.
      options.depth = std::atoi(v.c_str());
      if (options.depth != 8 && options.depth != 16) return fail("depth must be 8 or 16");
    } else if (a == "--frames" && next(&v)) {
      frames = std::atoi(v.c_str());
    } else if (a == "--shutter-angle" && next(&v)) {
      options.shutterAngle = std::atof(v.c_str());
    } else if (a == "--shutter-phase" && next(&v)) {
      options.shutterPhase = std::atof(v.c_str());
    } else if (a == "--motion-blur-samples" && next(&v)) {
      options.motionBlurSamples = std::atoi(v.c_str());
    } else if (a == "--flatten-out" && next(&v)) {
      flattenOut = v;
    } else if (a == "--restore" && next(&v)) {
      restore = v;
    } else if (a == "--ppm-dir" && next(&v)) {
      ppmDir = v;
    } else {
      return usage();
    }
  }
  std::string why;
  auto host = aeref::Host::loadPlugin(argv[2], options, &why);
  if (!host) return fail(why);

  bool failed = false;
  // Remembers any failure without stopping, so teardown still runs and the full log is printed;
  // the exit code reports it at the end.
  auto note = [&](PF_Err err) { failed = failed || err != PF_Err_NONE; };
  note(host->globalSetup());
  host->about();
  note(host->paramsSetup());
  if (restore.empty()) {
    note(host->sequenceSetup());
  } else {
    // Stored data replaces the setup of a new sequence: the whole file is passed on as bytes.
    std::ifstream in(restore, std::ios::binary);
    if (!in) return fail("cannot read " + restore);
    note(host->sequenceResetup({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}));
  }
  // Sent twice, matching the order the plug-in test expects of a full session.
  host->updateParamsUI();
  host->updateParamsUI();
  for (A_long f = 0; f < frames; ++f) {
    note(host->renderFrame(f));
    if (!ppmDir.empty() && host->log().back().result == PF_Err_NONE)
      writePPM(ppmDir + "/frame" + std::to_string(f) + ".ppm", host->outputWorld(), options.depth);
  }
  std::vector<uint8_t> flat;
  // Flattening has to come before the setdown, which ends the sequence it reads.
  note(host->sequenceFlatten(&flat));
  host->sequenceSetdown();
  note(host->globalSetdown());
  // Printed only after the global setdown, so that its record is included.
  for (const auto& r : host->log()) print(r);
  std::printf("parameters: %zu, flattened sequence data: %zu bytes\n", host->params().size(), flat.size());
  if (!flattenOut.empty()) {
    std::ofstream out(flattenOut, std::ios::binary);
    out.write(reinterpret_cast<const char*>(flat.data()), long(flat.size()));
    if (!out) return fail("cannot write " + flattenOut);
  }
  return failed ? 1 : 0;
}
