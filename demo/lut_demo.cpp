// The LUT library at work: LUT files baked by OpenColorIO's ociobakelut (and a few that must fail)
// are imported into a collection of a fresh library, the browser shows them over a demo frame, a
// scripted click picks one for a LUT parameter, and the browser window, the demo frame and the
// graded frame are written out as PNG files.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "appkit/AppKitScript.h"
#include "colorlut/LUTReader.h"
#include "colorlutparam/ColorLutParameter.h"
#include "foundation/run_loop.h"

namespace fs = std::filesystem;

namespace {

bool bake(const std::string& args, const fs::path& out) {
  const std::string cmd = "ociobakelut " + args + " '" + out.string() + "' > /dev/null 2>&1";
  return std::system(cmd.c_str()) == 0 && fs::exists(out);
}

// A 480 x 270 frame: FFmpeg's test pattern when the CLI is there, else colour ramps.
CIImageRef demoFrame(const fs::path& work) {
  const fs::path png = work / "frame.png";
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=480x270 -frames:v 1 '" + png.string() + "'";
  if (std::system(cmd.c_str()) == 0)
    if (CIImageRef img = CIImage::imageWithContentsOfFile(png.string())) return img;
  std::vector<std::uint8_t> px(480 * 270 * 4);
  for (int y = 0; y < 270; ++y)
    for (int x = 0; x < 480; ++x) {
      std::uint8_t* p = &px[size_t(y * 480 + x) * 4];
      p[0] = std::uint8_t(x * 255 / 479), p[1] = std::uint8_t(y * 255 / 269), p[2] = std::uint8_t(255 - x * 255 / 479), p[3] = 255;
    }
  return CIImage::imageWithBitmapData(px.data(), px.size(), 480 * 4, {480, 270}, kCIFormatRGBA8,
                                      CGColorSpaceCreateWithName(kCGColorSpaceSRGB));
}

// Stands in for the LUT parameter's controller: it offers the frame and keeps the LUT picked.
struct Client : ComQuenlarColorLUTBrowserClient {
  CIImageRef frame;
  std::shared_ptr<ComQuenlarColorLUT> chosen;
  CIImageRef testImage() override { return frame; }
  void applyLUT(const std::shared_ptr<ComQuenlarColorLUT>& lut) override { chosen = lut; }
};

struct Person : appkit::script::Responder {
  std::optional<NSModalResponse> answerAlert(NSAlert& a) override {
    std::printf("alert \"%s\":\n%s\n", a.messageText().c_str(), a.informativeText().c_str());
    return NSAlertFirstButtonReturn;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const fs::path out = fs::absolute(argc > 1 ? argv[1] : "out");
  fs::create_directories(out);
  const fs::path work = out / "lut-demo";
  fs::remove_all(work);
  fs::create_directories(work / "incoming" / "copy");
  // A library of its own, so the demo never touches the user's.
  setenv("XDG_DATA_HOME", (work / "user").c_str(), 1);
  setenv("XDG_DATA_DIRS", (work / "local").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (work / "config").c_str(), 1);
  fnd::RunLoop::main().makeCurrentThreadMain();
  fnd::RunLoop::main().useManualClock(0);
  using namespace appkit::script;
  setResponder(std::make_shared<Person>());

  const fs::path in = work / "incoming";
  std::vector<std::string> files;
  for (auto [name, args] : {std::pair<const char*, const char*>{"Warm.cube", "--slope 1.15 1.0 0.82 --sat 1.2 --format iridas_cube --cubesize 33"},
                            {"Cool.cube", "--slope 0.85 0.97 1.2 --format iridas_cube --cubesize 33"},
                            {"Bleach.cube", "--sat 0.35 --power 1.2 1.2 1.2 --format iridas_cube --cubesize 17"},
                            {"Punch.cube", "--power 1.5 1.5 1.5 --sat 1.4 --format resolve_cube --cubesize 17"}}) {
    if (!bake(args, in / name)) {
      std::fprintf(stderr, "ociobakelut could not bake %s\n", name);
      return 1;
    }
    files.push_back((in / name).string());
  }
  fs::copy_file(in / "Warm.cube", in / "copy" / "Warm.cube");
  files.push_back((in / "copy" / "Warm.cube").string());  // the same LUT again
  std::ofstream(in / "Torn.cube") << "LUT_3D_SIZE 17\n0 0 0\n1 1 1\n";
  files.push_back((in / "Torn.cube").string());  // damaged
  std::ofstream(in / "Giant.cube") << "LUT_3D_SIZE 4000000\n0 0 0\n";
  files.push_back((in / "Giant.cube").string());  // absurd size
  auto hostile = ComQuenlarLUTReader::importColorLutWithURL((in / "Cool.cube").string());
  hostile->setTitle("../../../../Escape");
  hostile->saveToFilePath((in / "Sneaky.clf").string());
  files.push_back((in / "Sneaky.clf").string());

  auto browser = ComQuenlarColorLUTController::controller();
  const std::string title = "Demo Looks";
  fnd::Error err;
  auto collection = ComQuenlarColorLUTCollectionItem::newCollectionWithTitle(&title, &err);
  if (!browser || !collection) return 1;
  auto client = std::make_shared<Client>();
  client->frame = demoFrame(work);
  ComQuenlarColorLUTController::registerBrowserClient(client, {{optionDefaultCollectionTitel, title}});
  browser->importFiles(files);
  fnd::RunLoop::main().advance(2.0);
  fnd::RunLoop::main().runUntilIdle();
  std::printf("imported into '%s':", collection->title().c_str());
  for (auto& i : collection->items()) std::printf(" %s (%s)", i->title().c_str(), fs::path(i->fileURL()).filename().c_str());
  std::printf("\n");

  // Pick "Warm" with a click, as a person would, and hover over "Cool" to show its split.
  auto* items = browser->lutItemsView();
  NSInteger warm = -1, cool = -1;
  for (size_t i = 0; i < collection->items().size(); ++i) {
    if (collection->items()[i]->title() == "Warm") warm = NSInteger(i);
    if (collection->items()[i]->title() == "Cool") cool = NSInteger(i);
  }
  if (warm < 0 || cool < 0) return 1;
  const NSRect wf = items->itemFrameAtIndex(warm);
  click(items, {wf.midX(), wf.midY()});
  const NSRect cf = items->cellForItemAtIndex(NSUInteger(cool))->imageFrame();
  mouseMoved(items, {cf.minX() + cf.width() * 0.4, cf.midY()});
  run();
  if (!client->chosen) return 1;
  writeWindowPNG(browser->window(), out / "lut-browser.png");

  // The parameter's render value for the choice, and the frame graded by the LUT.
  std::shared_ptr<ComQuenlarColorLUT> cache;
  fnd::Dictionary value = ComQuenlarFxColorLutParamController::valueByApplying({}, *client->chosen);
  fnd::Dictionary render = ComQuenlarFxColorLutParamController::infoStructForValue(value, cache);
  const fnd::Data* lutData = render["lutData"].data();
  std::printf("LUT parameter value names '%s'; its render value holds %zu bytes of binary plug-in info\n",
              value["lutTitle"].stringValue().c_str(), lutData ? lutData->size() : size_t(0));
  CIImageRef graded = client->chosen->applyLut(client->frame, {{"colorSpace", CIValue(client->frame->colorSpace())}});
  auto ctx = CIContext::contextWithOptions();
  ctx->writePNG(client->frame, client->frame->extent(), (out / "lut-frame.png").string());
  if (!graded || !ctx->writePNG(graded, client->frame->extent(), (out / "lut-graded.png").string())) return 1;
  std::printf("wrote %s, %s and %s\n", (out / "lut-browser.png").c_str(), (out / "lut-frame.png").c_str(),
              (out / "lut-graded.png").c_str());
  return 0;
}
