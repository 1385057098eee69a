#include "colorlut/ColorLUT.h"
#include "colorlut/ColorLUTFilters.h"
#include "colorlut/LUTReader.h"
#include "foundation/property_list.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

fnd::Data table(const std::vector<CLUTColor>& c) {
  fnd::Data d(c.size() * 16);
  std::memcpy(d.data(), c.data(), d.size());
  return d;
}
CLUTColor entryOf(const fnd::Data& d, size_t i) {
  CLUTColor c;
  std::memcpy(&c, d.data() + i * 16, 16);
  return c;
}
fnd::Data identityCube(int n) {
  std::vector<CLUTColor> c;
  for (int b = 0; b < n; ++b)
    for (int g = 0; g < n; ++g)
      for (int r = 0; r < n; ++r) c.push_back({float(r) / (n - 1), float(g) / (n - 1), float(b) / (n - 1), 1});
  return table(c);
}
CGColorSpaceRef linear() { return CGColorSpaceCreateWithName(kCGColorSpaceGenericRGBLinear); }

// An image of the given premultiplied colours in one row.
CIImageRef row(const std::vector<CIVec4>& px, CGColorSpaceRef cs = nullptr) {
  return CIImage::imageWithBitmapData(px.data(), px.size() * 16, px.size() * 16, {double(px.size()), 1}, kCIFormatRGBAf, cs);
}
std::vector<CIVec4> render(const CIImageRef& img, int w, CGColorSpaceRef cs = nullptr) {
  auto f = CIContext::contextWithOptions()->renderRGBAf(img, CGRectMake(0, 0, w, 1), cs);
  std::vector<CIVec4> out(static_cast<size_t>(w));
  if (f.size() == size_t(w) * 4)
    for (size_t i = 0; i < out.size(); ++i) out[i] = {f[i * 4], f[i * 4 + 1], f[i * 4 + 2], f[i * 4 + 3]};
  return out;
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}
bool have(const char* tool) { return !run(std::string("command -v ") + tool + " 2>/dev/null").empty(); }

class TempDir {
 public:
  TempDir() {
    path_ = dorvixtest::makeTemporaryFolder(std::string("colorlut-") +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& n) const { return path_ / n; }

 private:
  fs::path path_;
};

// ---- identity and model -----------------------------------------------------------------------------

TEST(ColorLUTModel, IdentifierIsTheMD5OfTableAndTitle) {
  TempDir tmp;
  fnd::Data d = identityCube(3);
  const std::string title = "Grade \xc3\xa9t\xc3\xa9";
  auto lut = ComQuenlarColor3DLUT::initWithLutData(d, 3, title);
  ASSERT_TRUE(lut);
  std::ofstream f(tmp / "bytes", std::ios::binary);
  f.write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
  f << title;
  f.close();
  if (have("md5sum")) {
    std::string sum = run("md5sum '" + (tmp / "bytes").string() + "'").substr(0, 32);
    for (auto& ch : sum) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(lut->uuid(), sum);
  }
  EXPECT_EQ(lut->uuid().size(), 32u);
  EXPECT_EQ(ComQuenlarColorLUT::hashFromData(fnd::Data{}, "title"), "");
  auto same = ComQuenlarColor3DLUT::initWithLutData(d, 3, title);
  EXPECT_TRUE(lut->isEqual(*same));
  auto other = ComQuenlarColor3DLUT::initWithLutData(d, 3, "other");
  EXPECT_NE(other->uuid(), lut->uuid());
  EXPECT_FALSE(lut->isEqual(*other));
  // A copy has the same content, and makes the same identifier on its own.
  auto copy = std::dynamic_pointer_cast<ComQuenlarColor3DLUT>(lut->copy());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->lut3DData(), d);
  EXPECT_EQ(copy->uuid(), lut->uuid());
}

TEST(ColorLUTModel, OneDTablesAreCheckedAndResampled) {
  std::vector<CLUTColor> src;
  for (int i = 0; i < 4097; ++i) src.push_back({float(i), float(2 * i), float(3 * i), 1});
  fnd::Data d = table(src);
  auto lut = ComQuenlarColor1DLUT::initWithLutData(d, 4097, "big");
  ASSERT_TRUE(lut);
  EXPECT_EQ(lut->lut1DSize(), 4096);
  EXPECT_EQ(entryOf(lut->lut1DData(), 0).r, 0.0f);
  EXPECT_EQ(entryOf(lut->lut1DData(), 4095).r, 4096.0f);
  EXPECT_EQ(lut->uuid(), ComQuenlarColorLUT::hashFromData(d, "big"));  // of the data as given
  EXPECT_FALSE(ComQuenlarColor1DLUT::initWithLutData(d, 0, "x"));
  EXPECT_FALSE(ComQuenlarColor1DLUT::initWithLutData(d, 4096, "x"));  // length disagrees
  EXPECT_FALSE(ComQuenlarColor3DLUT::initWithLutData(identityCube(3), 4, "x"));
  EXPECT_FALSE(ComQuenlarColor3DLUT::initWithLutData(identityCube(3), 0, "x"));
  EXPECT_FALSE(ComQuenlarColor3DLUT::initWithLutData(fnd::Data{}, 3, "x"));
}

TEST(ColorLUTModel, PluginInfoRoundTrip) {
  auto lut = ComQuenlarColor3DLUT::initWithLutData(identityCube(2), 2, "");
  fnd::Dictionary info = lut->pluginInfo();
  EXPECT_EQ(info["version"].integerValue(), 2);
  EXPECT_EQ(info["title"].stringValue("x"), "");
  EXPECT_EQ(info["3DSize"].integerValue(), 2);
  auto back = ComQuenlarColorLUT::colorLUTWithPluginInfo(info);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->title(), "");
  EXPECT_EQ(back->uuid(), lut->uuid());
  // A size that disagrees with the table it travels with is refused, not read past the end.
  info["3DSize"] = 3;
  EXPECT_FALSE(ComQuenlarColorLUT::colorLUTWithPluginInfo(info));
  info["3DSize"] = 2;
  info.erase("3DData");
  EXPECT_FALSE(ComQuenlarColorLUT::colorLUTWithPluginInfo(info));
  auto one = ComQuenlarColor1DLUT::initWithLutData(table({{0, 0, 0, 1}, {1, 1, 1, 1}}), 2, "ramp");
  auto b1 = ComQuenlarColorLUT::colorLUTWithPluginInfo(one->pluginInfo());
  ASSERT_TRUE(b1);
  EXPECT_EQ(b1->lutType(), 1);
  EXPECT_EQ(b1->lutData(), one->lutData());
}

TEST(ColorLUTModel, LibraryFileRoundTripAndRefusals) {
  TempDir tmp;
  auto lut = ComQuenlarColor3DLUT::initWithLutData(identityCube(3), 3, "Look");
  lut->setComment(std::string("note"));
  EXPECT_FALSE(lut->saveToFilePath((tmp / "look.cube").string()));  // no error
  ASSERT_TRUE(fs::exists(tmp / "look.clf"));
  int err = 0;
  auto back = ComQuenlarColorLUT::colorLutWithURL((tmp / "look.clf").string(), &err);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->className(), "ComQuenlarColor3DLUT");
  EXPECT_EQ(back->uuid(), lut->uuid());
  EXPECT_EQ(back->title(), "Look");
  EXPECT_EQ(*back->comment(), "note");
  EXPECT_EQ(back->version(), 1);
  EXPECT_EQ(back->lutData(), lut->lutData());
  // The file is a standard keyed archive that other tools read.
  if (have("plistutil")) {
    std::string xml = run("plistutil -i '" + (tmp / "look.clf").string() + "' -f xml 2>/dev/null");
    if (xml.empty()) xml = run("plistutil -i '" + (tmp / "look.clf").string() + "' 2>/dev/null");
    EXPECT_NE(xml.find("NSKeyedArchiver"), std::string::npos);
    EXPECT_NE(xml.find("ComQuenlarColor3DLUT"), std::string::npos);
    EXPECT_NE(xml.find("lut3DSize"), std::string::npos);
  }
  EXPECT_FALSE(ComQuenlarColorLUT::colorLutWithURL("", &err));
  EXPECT_EQ(err, 1);
  EXPECT_FALSE(ComQuenlarColorLUT::colorLutWithURL((tmp / "none.clf").string(), &err));
  EXPECT_EQ(err, 2);
  std::ofstream(tmp / "junk.clf") << "not an archive";
  EXPECT_FALSE(ComQuenlarColorLUT::colorLutWithURL((tmp / "junk.clf").string(), &err));
  // An archive whose size disagrees with its table is refused, not read past its end.
  auto small = ComQuenlarColor3DLUT::initWithLutData(identityCube(2), 2, "s");
  auto data = small->archiveData();
  ASSERT_TRUE(data);
  // Turn the stored size 2 into 9 through the property-list layer.
  auto parsed = fnd::PropertyListSerialization::propertyListWithData(*data);
  ASSERT_TRUE(parsed && parsed->dictionary());
  fnd::Dictionary top = *parsed->dictionary();
  ASSERT_TRUE(top["$objects"].array());
  fnd::Array objects = *top["$objects"].array();
  bool changed = false;
  for (auto& o : objects)
    if (o.dictionary() && o.dictionary()->count("lut3DSize")) {
      fnd::Dictionary d = *o.dictionary();
      d["lut3DSize"] = 9;
      o = fnd::Value(d);
      changed = true;
    }
  ASSERT_TRUE(changed);
  top["$objects"] = fnd::Value(objects);
  auto rewritten = fnd::PropertyListSerialization::dataWithPropertyList(fnd::Value(top), fnd::PropertyListFormat::Binary);
  ASSERT_TRUE(rewritten);
  EXPECT_TRUE(ComQuenlarColorLUT::colorLutWithArchiveData(*data));
  EXPECT_FALSE(ComQuenlarColorLUT::colorLutWithArchiveData(*rewritten));
}

// ---- filters ----------------------------------------------------------------------------------------

TEST(ColorCubeFilter, TableImageLayout) {
  const std::pair<int, CGSize> sizes[] = {{2, {2, 4}},      {4, {8, 8}},       {8, {16, 32}},   {16, {64, 64}},  {17, {289, 17}},
                                          {32, {128, 256}}, {33, {1089, 33}}, {64, {512, 512}}, {65, {4225, 65}}};
  for (auto& [n, s] : sizes) EXPECT_EQ(ComQuenlarBCGRColorFilter::tableImageSize(n), s) << n;
  EXPECT_EQ(ComQuenlarBCGRColorFilter::verticalFlipFlag(11, false, false), 1.0f);
  EXPECT_EQ(ComQuenlarBCGRColorFilter::verticalFlipFlag(13, true, true), 1.0f);
  EXPECT_EQ(ComQuenlarBCGRColorFilter::verticalFlipFlag(14, false, true), 0.0f);
  EXPECT_EQ(ComQuenlarBCGRColorFilter::verticalFlipFlag(12, true, true), 0.0f);
}

TEST(ColorCubeFilter, IdentityCubesReproduceTheInput) {
  std::vector<CIVec4> px = {{0, 0, 0, 1}, {1, 1, 1, 1}, {0.3f, 0.6f, 0.9f, 1}, {0.123f, 0.456f, 0.789f, 1}, {0.05f, 0.95f, 0.5f, 1}};
  for (int n : {2, 3, 17, 33, 65}) {
    SCOPED_TRACE(n);
    auto f = ComQuenlarBCGRColorFilter::create();
    ASSERT_TRUE(f);
    f->setDefaults();
    f->setValue(n, "inputCubeDimension");
    f->setValue(std::make_shared<std::vector<std::uint8_t>>(identityCube(n)), "inputCubeData");
    f->setValue(row(px), kCIInputImageKey);
    auto out = render(f->outputImage(), int(px.size()));
    for (size_t i = 0; i < px.size(); ++i)
      for (int k = 0; k < 4; ++k) EXPECT_NEAR(out[i][k], px[i][k], 2e-6) << i << "," << k;
  }
}

TEST(ColorCubeFilter, RangeAlphaAndDataIdentity) {
  // A cube whose entries are their own index positions shows which lattice point was read.
  const int n = 4;
  std::vector<CLUTColor> c;
  for (int b = 0; b < n; ++b)
    for (int g = 0; g < n; ++g)
      for (int r = 0; r < n; ++r) c.push_back({float(r), float(g), float(b), 1});
  auto data = std::make_shared<std::vector<std::uint8_t>>(table(c));
  auto f = ComQuenlarBCGRColorFilter::create();
  f->setDefaults();
  f->setValue(n, "inputCubeDimension");
  f->setValue(data, "inputCubeData");
  f->setValue(-0.5, "inputRangeLow");
  f->setValue(1.5, "inputRangeHigh");
  f->setValue(row({{-0.5f, 1.5f, -3, 1}, {0.5f * 0.5f, 0.5f * 0.5f, 0.5f * 0.5f, 0.5f}}), kCIInputImageKey);
  auto out = render(f->outputImage(), 2);
  EXPECT_FLOAT_EQ(out[0].r, 0);  // low -> entry 0
  EXPECT_FLOAT_EQ(out[0].g, 3);  // high -> entry N-1
  EXPECT_FLOAT_EQ(out[0].b, 0);  // below the range: the edge entry
  // Alpha 0.5 stays, and the colour (0.5 unpremultiplied) is graded before premultiplication.
  EXPECT_FLOAT_EQ(out[1].a, 0.5f);
  EXPECT_FLOAT_EQ(out[1].r, 1.5f * 0.5f);
  EXPECT_EQ(f->tableBuilds(), 1);
  // The same data object with changed bytes keeps the table image; a new object rebuilds it.
  std::memset(data->data(), 0, 16);
  f->outputImage();
  EXPECT_EQ(f->tableBuilds(), 1);
  f->setValue(std::make_shared<std::vector<std::uint8_t>>(*data), "inputCubeData");
  f->outputImage();
  EXPECT_EQ(f->tableBuilds(), 2);
  // Refusals: no input image; no cube; a cube shorter than the dimension says.
  f->setValue(CIValue(), kCIInputImageKey);
  EXPECT_FALSE(f->outputImage());
  auto g = ComQuenlarBCGRColorFilter::create();
  g->setDefaults();
  g->setValue(row({{0, 0, 0, 1}}), kCIInputImageKey);
  EXPECT_FALSE(g->outputImage());
  g->setValue(5, "inputCubeDimension");
  g->setValue(std::make_shared<std::vector<std::uint8_t>>(identityCube(4)), "inputCubeData");
  EXPECT_FALSE(g->outputImage());
}

TEST(LUTApplication, OneDTablesAndGamma) {
  auto ramp = ComQuenlarColor1DLUT::initWithLutData(table({{0, 0, 0, 0.25f}, {1, 1, 1, 0.25f}}), 2, "ramp");
  std::vector<CIVec4> px = {{0.2f, 0.4f, 0.8f, 1}, {1.5f, -0.5f, 0.5f, 1}};
  CIDictionary opts{{"colorSpace", CIValue(linear())}};
  auto out = render(ramp->applyLut(row(px), opts), 2);
  EXPECT_NEAR(out[0].r, 0.2f, 1e-6);
  EXPECT_NEAR(out[0].b, 0.8f, 1e-6);
  EXPECT_EQ(out[0].a, 1.0f);           // the table's alpha is not used
  EXPECT_NEAR(out[1].r, 1.0f, 1e-6);  // beyond the ends: the end entries
  EXPECT_NEAR(out[1].g, 0.0f, 1e-6);
  // The table image is kept for the same colour space and gamma, rebuilt for another space.
  CIImageRef first = ramp->tableImage();
  ramp->applyLut(row(px), opts);
  EXPECT_EQ(ramp->tableImage(), first);
  ramp->applyLut(row(px), {{"colorSpace", CIValue(CGColorSpaceCreateWithName(kCGColorSpaceSRGB))}});
  EXPECT_NE(ramp->tableImage(), first);
  // One entry: applies with gamma 1; another gamma has no destination size 1, so no image.
  auto single = ComQuenlarColor1DLUT::initWithLutData(table({{0.5f, 0.5f, 0.5f, 1}}), 1, "one");
  EXPECT_TRUE(single->applyLut(row(px), opts));
  EXPECT_FALSE(single->applyLut(row(px), {{"colorSpace", CIValue(linear())}, {"gamma", CIValue(2.4)}}));
  EXPECT_FALSE(ramp->applyLut(row(px), {}));  // no colour space
  EXPECT_FALSE(ramp->applyLut(row(px), {{"colorSpace", CIValue(linear())}, {"gamma", CIValue(0.0)}}));
  // The base class hands its input back.
  ComQuenlarColorLUT base;
  auto img = row(px);
  EXPECT_EQ(base.applyLut(img, opts), img);
}

TEST(LUTApplication, CubesWithGammaGoThroughA64Cube) {
  CIDictionary g1{{"colorSpace", CIValue(linear())}}, g24{{"colorSpace", CIValue(linear())}, {"gamma", CIValue(2.4)}};
  std::vector<CIVec4> px = {{0.2f, 0.4f, 0.8f, 1}, {0.9f, 0.1f, 0.5f, 1}};
  for (int n : {17, 65}) {
    auto lut = ComQuenlarColor3DLUT::initWithLutData(identityCube(n), n, "id");
    auto a = render(lut->applyLut(row(px), g24), 2);
    EXPECT_EQ(lut->appliedCubeDimension(), 64);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[0][k], px[0][k], 2e-3);  // identity stays (nearly) identity
    auto b = render(lut->applyLut(row(px), g1), 2);
    EXPECT_EQ(lut->appliedCubeDimension(), n);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(b[1][k], px[1][k], 2e-6);
  }
  // Gamma adjustment defines the table on encoded values: table(v^(1/g))^g.
  std::vector<CLUTColor> sq;
  for (int b = 0; b < 2; ++b)
    for (int g = 0; g < 2; ++g)
      for (int r = 0; r < 2; ++r) sq.push_back({float(r), float(g), float(b), 1});
  auto adj = ComQuenlarColor3DLUT::gammaAdjustedLUTData(table(sq), 2, 3, 2.0);
  ASSERT_TRUE(adj);
  EXPECT_NEAR(entryOf(*adj, 1).r, 0.5f, 1e-6);  // (0.5^(1/2))^2
  EXPECT_FALSE(ComQuenlarColor3DLUT::gammaAdjustedLUTData(table(sq), 3, 3, 2.0));
}

// ---- real files from OpenColorIO ----------------------------------------------------------------------

std::array<float, 3> ocioPoint(const fs::path& lut, float r, float g, float b) {
  char args[128];
  std::snprintf(args, sizeof args, " %.9g %.9g %.9g", r, g, b);
  std::string out = run("ociochecklut '" + lut.string() + "'" + args + " 2>/dev/null");
  std::istringstream lines(out);
  std::array<float, 3> v{NAN, NAN, NAN};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream ls(line);
    float a, bb, c;
    if (ls >> a >> bb >> c) v = {a, bb, c};
  }
  return v;
}

TEST(OCIOFiles, BakedCubeAndOneDFilesMatchOcioAtLatticePoints) {
  if (!have("ociobakelut") || !have("ociochecklut")) GTEST_SKIP() << "OpenColorIO tools are not installed";
  TempDir tmp;
  const std::string grade = "--slope 1.2 0.9 1.1 --offset 0.02 -0.01 0.03 --power 1.1 0.95 1.05";
  fs::path cube = tmp / "graded.cube", oned = tmp / "curves.cube";
  run("ociobakelut " + grade + " --sat 0.8 --format iridas_cube --cubesize 5 '" + cube.string() + "' 2>&1");
  run("ociobakelut --slope 1.2 0.9 1.1 --power 1.1 0.95 1.05 --format resolve_cube '" + oned.string() + "' 2>&1");
  ASSERT_TRUE(fs::exists(cube) && fs::exists(oned));

  struct File {
    fs::path path;
    int type, n;
  } files[] = {{cube, 2, 5}, {oned, 1, 4096}};
  for (auto& f : files) {
    SCOPED_TRACE(f.path.filename().string());
    int err = 0;
    auto lut = ComQuenlarLUTReader::importColorLutWithURL(f.path.string(), &err);
    ASSERT_TRUE(lut) << err;
    EXPECT_EQ(lut->lutType(), f.type);
    EXPECT_EQ(lut->lutSize(), f.n);
    std::vector<CIVec4> px;
    if (f.type == 2) {
      for (int b = 0; b < f.n; ++b)
        for (int g = 0; g < f.n; ++g)
          for (int r = 0; r < f.n; ++r) px.push_back({float(r) / (f.n - 1), float(g) / (f.n - 1), float(b) / (f.n - 1), 1});
    } else {
      for (int i = 0; i < f.n; i += (f.n - 1) / 15) px.push_back({float(i) / (f.n - 1), float(f.n - 1 - i) / (f.n - 1), float(i / 2) / (f.n - 1), 1});
    }
    auto out = render(lut->applyLut(row(px, linear()), {{"colorSpace", CIValue(linear())}}), int(px.size()), linear());
    ASSERT_EQ(out.size(), px.size());
    for (size_t i = 0; i < px.size(); ++i) {
      auto want = ocioPoint(f.path, px[i].r, px[i].g, px[i].b);
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[i][k], want[size_t(k)], 1e-5) << i << "," << k;
    }
  }
}

}  // namespace
