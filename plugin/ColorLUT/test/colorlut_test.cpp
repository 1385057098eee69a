/*
 * Checks LUT tables, their stored forms and their effect on images against independent references:
 * hand-worked numbers, md5sum, plistutil and OpenColorIO. The small helpers pack colours into
 * tables of 16 bytes per entry, wrap pixels as one-row images and read rendered rows back. The
 * text helpers sample smooth functions into cube files, which expectLikeOcio sends through both
 * this reader and OcioLinear before comparing random pixels. Checks that need an external tool are
 * passed over when it is not installed. Tests that write files do so in a temporary folder of
 * their own.
 */
#include "colorlut/ColorLUT.h"
#include "colorlut/ColorLUTFilters.h"
#include "colorlut/LUTReader.h"
#include "foundation/property_list.h"
#include "ocio_linear.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Packs the colours by a plain byte copy, which relies on CLUTColor being four 32-bit floats, 16
// bytes without padding.
fnd::Data table(const std::vector<CLUTColor>& c) {
  fnd::Data d(c.size() * 16);
  std::memcpy(d.data(), c.data(), d.size());
  return d;
}
// Copies the entry out rather than casting the pointer, so the alignment of the bytes does not
// matter. The index is not checked: i must be below the length divided by 16.
CLUTColor entryOf(const fnd::Data& d, size_t i) {
  CLUTColor c;
  std::memcpy(&c, d.data() + i * 16, 16);
  return c;
}
// Red varies fastest, so grid point (r, g, b) is entry r + n*g + n*n*b. With n = 3, entry 1 is
// (0.5, 0, 0, 1). A size of 1 would divide zero by zero, so n must be at least 2.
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
  // A row of 16-byte pixels is the whole image, so the data length and the bytes per row are the
  // same number.
  return CIImage::imageWithBitmapData(px.data(), px.size() * 16, px.size() * 16, {double(px.size()), 1}, kCIFormatRGBAf, cs);
}
// The result has w pixels even when the renderer returns some other number of floats. The pixels
// then keep their initial values, so callers can index the row and see a failed render as wrong
// colours.
std::vector<CIVec4> render(const CIImageRef& img, int w, CGColorSpaceRef cs = nullptr) {
  auto f = CIContext::contextWithOptions()->renderRGBAf(img, CGRectMake(0, 0, w, 1), cs);
  std::vector<CIVec4> out(static_cast<size_t>(w));
  if (f.size() == size_t(w) * 4)
    for (size_t i = 0; i < out.size(); ++i) out[i] = {f[i * 4], f[i * 4 + 1], f[i * 4 + 2], f[i * 4 + 3]};
  return out;
}

// Collects standard output alone, so callers redirect standard error themselves. A popen failure
// looks like a command that printed nothing.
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
// The shell's "command -v" prints where a tool is found and prints nothing when it is missing.
bool have(const char* tool) { return !run(std::string("command -v ") + tool + " 2>/dev/null").empty(); }

// Owns a folder for the length of one test and deletes it with its contents on destruction. Its
// name includes that of the running test, so it has to be created inside a test, where
// current_test_info is not null.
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
  // The accented letters are two UTF-8 bytes apiece, so the check covers a title whose byte count
  // differs from its character count.
  const std::string title = "Grade \xc3\xa9t\xc3\xa9";
  auto lut = ComQuenlarColor3DLUT::initWithLutData(d, 3, title);
  ASSERT_TRUE(lut);
  std::ofstream f(tmp / "bytes", std::ios::binary);
  f.write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
  f << title;
  // Closing flushes the table and the title to disk before md5sum reads them. Streaming the string
  // adds no terminating zero, so the hash covers the title's bytes alone.
  f.close();
  if (have("md5sum")) {
    // md5sum prints 32 lower-case digits and then the file name; the identifier is the same digits
    // in upper case.
    std::string sum = run("md5sum '" + (tmp / "bytes").string() + "'").substr(0, 32);
    for (auto& ch : sum) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(lut->uuid(), sum);
  }
  EXPECT_EQ(lut->uuid().size(), 32u);
  // An empty table has no identifier, whatever its title.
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
  // Entry i holds i, 2i and 3i, so a value read back tells which source position it came from. The
  // 4097 entries are one more than a stored 1D table keeps.
  for (int i = 0; i < 4097; ++i) src.push_back({float(i), float(2 * i), float(3 * i), 1});
  fnd::Data d = table(src);
  auto lut = ComQuenlarColor1DLUT::initWithLutData(d, 4097, "big");
  ASSERT_TRUE(lut);
  EXPECT_EQ(lut->lut1DSize(), 4096);
  EXPECT_EQ(entryOf(lut->lut1DData(), 0).r, 0.0f);
  // Resampling maps the ends onto the ends: the last of the 4096 entries is the last source entry,
  // not the one before it.
  EXPECT_EQ(entryOf(lut->lut1DData(), 4095).r, 4096.0f);
  EXPECT_EQ(lut->uuid(), ComQuenlarColorLUT::hashFromData(d, "big"));  // of the data as given
  EXPECT_FALSE(ComQuenlarColor1DLUT::initWithLutData(d, 0, "x"));
  // 4096 entries would take 65536 bytes, while the data has 65552.
  EXPECT_FALSE(ComQuenlarColor1DLUT::initWithLutData(d, 4096, "x"));  // length disagrees
  // The data holds 27 entries, where size 4 calls for 64.
  EXPECT_FALSE(ComQuenlarColor3DLUT::initWithLutData(identityCube(3), 4, "x"));
  EXPECT_FALSE(ComQuenlarColor3DLUT::initWithLutData(identityCube(3), 0, "x"));
  EXPECT_FALSE(ComQuenlarColor3DLUT::initWithLutData(fnd::Data{}, 3, "x"));
}

TEST(ColorLUTModel, PluginInfoRoundTrip) {
  auto lut = ComQuenlarColor3DLUT::initWithLutData(identityCube(2), 2, "");
  fnd::Dictionary info = lut->pluginInfo();
  EXPECT_EQ(info["version"].integerValue(), 2);
  // The fallback "x" would come back if the key were missing, so an empty result shows that an
  // empty title is stored.
  EXPECT_EQ(info["title"].stringValue("x"), "");
  EXPECT_EQ(info["3DSize"].integerValue(), 2);
  auto back = ComQuenlarColorLUT::colorLUTWithPluginInfo(info);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->title(), "");
  EXPECT_EQ(back->uuid(), lut->uuid());
  // A size that disagrees with the table it travels with is refused, not read past the end.
  info["3DSize"] = 3;
  // Size 3 needs 27 * 16 = 432 bytes, but the table has 128.
  EXPECT_FALSE(ComQuenlarColorLUT::colorLUTWithPluginInfo(info));
  // The right size goes back in first, so the missing table is the sole reason for the next
  // refusal.
  info["3DSize"] = 2;
  info.erase("3DData");
  EXPECT_FALSE(ComQuenlarColorLUT::colorLUTWithPluginInfo(info));
  auto one = ComQuenlarColor1DLUT::initWithLutData(table({{0, 0, 0, 1}, {1, 1, 1, 1}}), 2, "ramp");
  auto b1 = ComQuenlarColorLUT::colorLUTWithPluginInfo(one->pluginInfo());
  ASSERT_TRUE(b1);
  // The type is 1 for 1D tables and 2 for cubes, as the OpenColorIO comparisons also expect.
  EXPECT_EQ(b1->lutType(), 1);
  EXPECT_EQ(b1->lutData(), one->lutData());
}

TEST(ColorLUTModel, LibraryFileRoundTripAndRefusals) {
  TempDir tmp;
  auto lut = ComQuenlarColor3DLUT::initWithLutData(identityCube(3), 3, "Look");
  lut->setComment(std::string("note"));
  EXPECT_FALSE(lut->saveToFilePath((tmp / "look.cube").string()));  // no error
  // The path passed in ends in .cube, but the library file is written with the extension .clf in
  // its place.
  ASSERT_TRUE(fs::exists(tmp / "look.clf"));
  int err = 0;
  auto back = ComQuenlarColorLUT::colorLutWithURL((tmp / "look.clf").string(), &err);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->className(), "ComQuenlarColor3DLUT");
  EXPECT_EQ(back->uuid(), lut->uuid());
  EXPECT_EQ(back->title(), "Look");
  EXPECT_EQ(*back->comment(), "note");
  // The LUT read back has version 1, while the plug-in info carries 2; the two numbers are
  // separate.
  EXPECT_EQ(back->version(), 1);
  EXPECT_EQ(back->lutData(), lut->lutData());
  // The file is a standard keyed archive that other tools read.
  if (have("plistutil")) {
    std::string xml = run("plistutil -i '" + (tmp / "look.clf").string() + "' -f xml 2>/dev/null");
    // If the call with a format option printed nothing, the plain form is tried before the text is
    // searched.
    if (xml.empty()) xml = run("plistutil -i '" + (tmp / "look.clf").string() + "' 2>/dev/null");
    EXPECT_NE(xml.find("NSKeyedArchiver"), std::string::npos);
    EXPECT_NE(xml.find("ComQuenlarColor3DLUT"), std::string::npos);
    EXPECT_NE(xml.find("lut3DSize"), std::string::npos);
  }
  EXPECT_FALSE(ComQuenlarColorLUT::colorLutWithURL("", &err));
  // The error code tells the failures apart: 1 for an empty path, 2 for a file that does not
  // exist.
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
  // A keyed archive stores its objects in one flat array, so the size can be changed there without
  // decoding the LUT. The array is a copy and has to be put back into the top dictionary
  // afterwards.
  fnd::Array objects = *top["$objects"].array();
  bool changed = false;
  for (auto& o : objects)
    if (o.dictionary() && o.dictionary()->count("lut3DSize")) {
      fnd::Dictionary d = *o.dictionary();
      // Size 9 would need 729 * 16 = 11664 bytes, against the 128 that the archive carries.
      d["lut3DSize"] = 9;
      o = fnd::Value(d);
      changed = true;
    }
  // Without this check a renamed key would leave the archive untouched, and the cause of a later
  // failure would be unclear.
  ASSERT_TRUE(changed);
  top["$objects"] = fnd::Value(objects);
  auto rewritten = fnd::PropertyListSerialization::dataWithPropertyList(fnd::Value(top), fnd::PropertyListFormat::Binary);
  ASSERT_TRUE(rewritten);
  // The unaltered bytes load, so the refusal on the next line comes from the changed size.
  EXPECT_TRUE(ComQuenlarColorLUT::colorLutWithArchiveData(*data));
  EXPECT_FALSE(ComQuenlarColorLUT::colorLutWithArchiveData(*rewritten));
}

// ---- filters ----------------------------------------------------------------------------------------

TEST(ColorCubeFilter, TableImageLayout) {
  // The listed images hold n * n * n pixels, one per entry. The powers of two are tiled: size 8
  // gives 16 by 32, two slices across and four down. The others, 17, 33 and 65, lay their slices
  // in a single strip, so 17 gives 289 by 17.
  const std::pair<int, CGSize> sizes[] = {{2, {2, 4}},      {4, {8, 8}},       {8, {16, 32}},   {16, {64, 64}},  {17, {289, 17}},
                                          {32, {128, 256}}, {33, {1089, 33}}, {64, {512, 512}}, {65, {4225, 65}}};
  for (auto& [n, s] : sizes) EXPECT_EQ(ComQuenlarBCGRColorFilter::tableImageSize(n), s) << n;
  EXPECT_EQ(ComQuenlarBCGRColorFilter::verticalFlipFlag(11, false, false), 1.0f);
  EXPECT_EQ(ComQuenlarBCGRColorFilter::verticalFlipFlag(13, true, true), 1.0f);
  EXPECT_EQ(ComQuenlarBCGRColorFilter::verticalFlipFlag(14, false, true), 0.0f);
  EXPECT_EQ(ComQuenlarBCGRColorFilter::verticalFlipFlag(12, true, true), 0.0f);
}

TEST(ColorCubeFilter, IdentityCubesReproduceTheInput) {
  // Black and white hit grid corners. The other colours mostly fall between grid points and differ
  // per channel, so swapped axes or misplaced slices would show.
  std::vector<CIVec4> px = {{0, 0, 0, 1}, {1, 1, 1, 1}, {0.3f, 0.6f, 0.9f, 1}, {0.123f, 0.456f, 0.789f, 1}, {0.05f, 0.95f, 0.5f, 1}};
  // Size 2 exercises the tiled layout, and the larger odd sizes include ones laid out as a strip.
  for (int n : {2, 3, 17, 33, 65}) {
    SCOPED_TRACE(n);
    auto f = ComQuenlarBCGRColorFilter::create();
    ASSERT_TRUE(f);
    // The range inputs are left at their defaults. The input could not come back unchanged unless
    // these were 0 and 1.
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
  // The second pixel is stored premultiplied: colour 0.5 times alpha 0.5 is 0.25.
  f->setValue(row({{-0.5f, 1.5f, -3, 1}, {0.5f * 0.5f, 0.5f * 0.5f, 0.5f * 0.5f, 0.5f}}), kCIInputImageKey);
  auto out = render(f->outputImage(), 2);
  EXPECT_FLOAT_EQ(out[0].r, 0);  // low -> entry 0
  EXPECT_FLOAT_EQ(out[0].g, 3);  // high -> entry N-1
  EXPECT_FLOAT_EQ(out[0].b, 0);  // below the range: the edge entry
  // Alpha 0.5 stays, and the colour (0.5 unpremultiplied) is graded before premultiplication.
  EXPECT_FLOAT_EQ(out[1].a, 0.5f);
  // In the range -0.5 to 1.5, colour 0.5 lies at (0.5 + 0.5) / 2 = 0.5, which is position 0.5 * 3
  // = 1.5 in the cube. Premultiplying by alpha 0.5 gives 0.75.
  EXPECT_FLOAT_EQ(out[1].r, 1.5f * 0.5f);
  EXPECT_EQ(f->tableBuilds(), 1);
  // The same data object with changed bytes keeps the table image; a new object rebuilds it.
  std::memset(data->data(), 0, 16);
  // The call is made for its side effect, since building the table image happens here. To change a
  // cube, pass a new buffer rather than editing the old one.
  f->outputImage();
  EXPECT_EQ(f->tableBuilds(), 1);
  f->setValue(std::make_shared<std::vector<std::uint8_t>>(*data), "inputCubeData");
  f->outputImage();
  EXPECT_EQ(f->tableBuilds(), 2);
  // Refusals: no input image; no cube; a cube shorter than the dimension says.
  f->setValue(CIValue(), kCIInputImageKey);
  // The cube is still set, so the missing input image alone stops the output.
  EXPECT_FALSE(f->outputImage());
  auto g = ComQuenlarBCGRColorFilter::create();
  g->setDefaults();
  g->setValue(row({{0, 0, 0, 1}}), kCIInputImageKey);
  EXPECT_FALSE(g->outputImage());
  g->setValue(5, "inputCubeDimension");
  // A 4-point cube has 64 entries, short of the 125 that dimension 5 needs.
  g->setValue(std::make_shared<std::vector<std::uint8_t>>(identityCube(4)), "inputCubeData");
  EXPECT_FALSE(g->outputImage());
}

TEST(LUTApplication, OneDTablesAndGamma) {
  // The table's alpha of 0.25 differs from the pixels' alpha of 1, so a result that used it would
  // be noticed.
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
  // The inverse exponent 1/gamma has no value for 0, so no image is produced.
  EXPECT_FALSE(ramp->applyLut(row(px), {{"colorSpace", CIValue(linear())}, {"gamma", CIValue(0.0)}}));
  // The base class hands its input back.
  ComQuenlarColorLUT base;
  auto img = row(px);
  EXPECT_EQ(base.applyLut(img, opts), img);
}

TEST(LUTApplication, CubesWithGammaGoThroughA64Cube) {
  CIDictionary g1{{"colorSpace", CIValue(linear())}}, g24{{"colorSpace", CIValue(linear())}, {"gamma", CIValue(2.4)}};
  std::vector<CIVec4> px = {{0.2f, 0.4f, 0.8f, 1}, {0.9f, 0.1f, 0.5f, 1}};
  // One size lies below 64 and one above, so the fixed size is seen to apply in both directions.
  for (int n : {17, 65}) {
    auto lut = ComQuenlarColor3DLUT::initWithLutData(identityCube(n), n, "id");
    auto a = render(lut->applyLut(row(px), g24), 2);
    // The dimension describes the latest applyLut call, so it is read straight after each one.
    EXPECT_EQ(lut->appliedCubeDimension(), 64);
    // On an identity table the exponents cancel at the grid points: (v^(1/2.4))^2.4 is v again.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[0][k], px[0][k], 2e-3);  // identity stays (nearly) identity
    auto b = render(lut->applyLut(row(px), g1), 2);
    // Applying without gamma goes back to the LUT's own size, so the earlier 64-point cube does
    // not linger.
    EXPECT_EQ(lut->appliedCubeDimension(), n);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(b[1][k], px[1][k], 2e-6);
  }
  // Gamma adjustment defines the table on encoded values: table(v^(1/g))^g.
  std::vector<CLUTColor> sq;
  for (int b = 0; b < 2; ++b)
    for (int g = 0; g < 2; ++g)
      for (int r = 0; r < 2; ++r) sq.push_back({float(r), float(g), float(b), 1});
  // The arguments are the table, its size 2, the new size 3 and gamma 2. Entry 1 of the result
  // sits at red 0.5, halfway between the two source entries.
  auto adj = ComQuenlarColor3DLUT::gammaAdjustedLUTData(table(sq), 2, 3, 2.0);
  ASSERT_TRUE(adj);
  EXPECT_NEAR(entryOf(*adj, 1).r, 0.5f, 1e-6);  // (0.5^(1/2))^2
  // Size 3 would need 27 entries, and the table has 8.
  EXPECT_FALSE(ComQuenlarColor3DLUT::gammaAdjustedLUTData(table(sq), 3, 3, 2.0));
}

// ---- files compared with OpenColorIO ------------------------------------------------------------------

// A grade with cross-talk and curvature, so that interpolation and domains show.
std::array<double, 3> grade(double r, double g, double b) {
  // fabs keeps the square root defined where a file's domain starts below zero, as low as -0.1 on
  // green. The outputs mix channels unevenly, so exchanged axes give different numbers.
  return {0.8 * r * r + 0.1 * g + 0.05 * std::sin(3 * b), 0.9 * std::sqrt(std::fabs(g)) + 0.1 * r * b, 0.2 + 0.6 * b - 0.1 * r * g};
}

std::string triple(const std::array<double, 3>& v) {
  char buf[96];
  // Seven significant digits are close to float precision, which keeps rounding in the text well
  // below the 1e-5 tolerance of the comparison.
  std::snprintf(buf, sizeof buf, "%.7g %.7g %.7g\n", v[0], v[1], v[2]);
  return buf;
}

// Cube lines over a domain (red fastest), with a blank line after entry `blankAfter` when >= 0.
std::string cubeLines(int n, std::array<double, 3> lo, std::array<double, 3> hi, int blankAfter = -1) {
  std::string s;
  int k = 0;
  for (int b = 0; b < n; ++b)
    for (int g = 0; g < n; ++g)
      for (int r = 0; r < n; ++r, ++k) {
        double x[3] = {double(r), double(g), double(b)};
        // Turns a grid index into a position in the domain. For n = 5 and a domain of -0.1 to 1.2,
        // index 1 becomes -0.1 + 1.3 * 1 / 4 = 0.225. Again n must be at least 2.
        for (int c = 0; c < 3; ++c) x[c] = lo[size_t(c)] + (hi[size_t(c)] - lo[size_t(c)]) * x[c] / (n - 1);
        s += triple(grade(x[0], x[1], x[2]));
        // Entries are counted from 0, so a blankAfter of 61 in a 5-point cube puts the blank line
        // after the 62nd of 125 entries.
        if (k == blankAfter) s += "\n";
      }
  return s;
}

// 1D lines over a domain: a curve per channel.
std::string rampLines(int n, std::array<double, 3> lo, std::array<double, 3> hi, int blankAfter = -1) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    std::array<double, 3> v;
    for (int c = 0; c < 3; ++c) {
      double x = lo[size_t(c)] + (hi[size_t(c)] - lo[size_t(c)]) * i / (n - 1);
      // The square, the cubic and the tanh differ per channel, so a channel read from the wrong
      // column would show.
      v[size_t(c)] = c == 0 ? x * x : c == 1 ? 0.5 * x + 0.25 * x * x * x : std::tanh(2 * x);
    }
    s += triple(v);
    if (i == blankAfter) s += "\n";
  }
  return s;
}

// Applies the file through this system's reader and LUT filters and through OpenColorIO with
// trilinear interpolation, at random points inside and outside the tables' domains.
void expectLikeOcio(const fs::path& file, int wantType) {
  // Names the file in failure messages. The fatal assertions below leave this helper but not the
  // calling test, so the files after a failing one are still compared.
  SCOPED_TRACE(file.filename().string());
  OcioLinear ocio(file.string());
  ASSERT_TRUE(ocio.ok()) << ocio.error();
  int err = 0;
  auto lut = ComQuenlarLUTReader::importColorLutWithURL(file.string(), &err);
  ASSERT_TRUE(lut) << err;
  EXPECT_EQ(lut->lutType(), wantType);
  // The fixed seed gives the same points on repeated runs, so a failure can be reproduced.
  std::mt19937 rng(7);
  // The range is wider than the widest domains used here, which start at -0.25 and end at 1.5, so
  // clamping on both sides is compared too.
  std::uniform_real_distribution<float> u(-0.4f, 1.7f);
  std::vector<CIVec4> px(300);
  for (auto& p : px) p = {u(rng), u(rng), u(rng), 1};
  // The image, the LUT and the renderer are given the same linear space, so no colour conversion
  // comes between the numbers OpenColorIO sees and those read back.
  auto out = render(lut->applyLut(row(px, linear()), {{"colorSpace", CIValue(linear())}}), int(px.size()), linear());
  ASSERT_EQ(out.size(), px.size());
  for (size_t i = 0; i < px.size(); ++i) {
    auto want = ocio.apply(px[i].r, px[i].g, px[i].b);
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(out[i][k], want[size_t(k)], 1e-5) << "at " << px[i].r << " " << px[i].g << " " << px[i].b << " channel " << k;
  }
}

TEST(OCIOFiles, DomainsRangesBlankLinesAndShapersMatchOcioTrilinearAtRandomPoints) {
  TempDir tmp;
  // The stream is a temporary that closes at the end of its statement, so the file is complete
  // when its path is returned.
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(tmp / name) << text;
    return tmp / name;
  };
  const std::array<double, 3> unit0{0, 0, 0}, unit1{1, 1, 1};
  // A per-channel domain, with a blank line inside the table.
  expectLikeOcio(write("domain.cube", "TITLE \"domain\"\nDOMAIN_MIN -0.1 0 -0.2\nDOMAIN_MAX 1.2 1 1.5\nLUT_3D_SIZE 5\n" +
                                          cubeLines(5, {-0.1, 0, -0.2}, {1.2, 1, 1.5}, 61)),
                 2);
  // The range line has a single pair of numbers that holds for red, green and blue alike, unlike
  // the per-channel DOMAIN lines above.
  expectLikeOcio(write("range.cube", "LUT_3D_SIZE 6\nLUT_3D_INPUT_RANGE -0.1 1.2\n" + cubeLines(6, {-0.1, -0.1, -0.1}, {1.2, 1.2, 1.2})), 2);
  expectLikeOcio(write("plain.cube", "LUT_3D_SIZE 4\n" + cubeLines(4, unit0, unit1)), 2);
  // The DOMAIN lines also apply to a 1D table, with separate limits per channel.
  expectLikeOcio(write("domain1d.cube", "DOMAIN_MIN -0.2 0 0.1\nDOMAIN_MAX 1.3 1 0.9\nLUT_1D_SIZE 17\n" +
                                            rampLines(17, {-0.2, 0, 0.1}, {1.3, 1, 0.9})),
                 1);
  // The blank line follows the eleventh of 33 entries and must not end the table early.
  expectLikeOcio(write("range1d.cube", "LUT_1D_SIZE 33\nLUT_1D_INPUT_RANGE -0.25 1.25\n" +
                                           rampLines(33, {-0.25, -0.25, -0.25}, {1.25, 1.25, 1.25}, 10)),
                 1);
  // A shaper written straight before its cube, with both input ranges; and one in a run of its own.
  expectLikeOcio(write("shaper.cube", "LUT_1D_SIZE 9\nLUT_3D_SIZE 5\nLUT_1D_INPUT_RANGE -0.2 1.4\nLUT_3D_INPUT_RANGE 0 1.3\n" +
                                          rampLines(9, {-0.2, -0.2, -0.2}, {1.4, 1.4, 1.4}) + cubeLines(5, unit0, {1.3, 1.3, 1.3})),
                 2);
  // The blank line after the 12 ramp entries separates them from the 27 cube entries. The result
  // is still one LUT of type 2, with the ramp as its shaper.
  expectLikeOcio(write("shaper-runs.cube", "LUT_1D_SIZE 12\nLUT_3D_SIZE 3\n" + rampLines(12, unit0, unit1) + "\n" +
                                               cubeLines(3, unit0, unit1)),
                 2);
}

TEST(OCIOFiles, DomainsAndShapersHoldThroughGammaAdjustment) {
  TempDir tmp;
  const std::array<double, 3> unit0{0, 0, 0};
  struct File {
    const char* name;
    std::string text;
  } files[] = {
      {"domain.cube", "DOMAIN_MIN -0.1 0 -0.2\nDOMAIN_MAX 1.2 1 1.5\nLUT_3D_SIZE 5\n" + cubeLines(5, {-0.1, 0, -0.2}, {1.2, 1, 1.5})},
      {"shaper.cube", "LUT_1D_SIZE 9\nLUT_3D_SIZE 5\nLUT_1D_INPUT_RANGE -0.2 1.4\nLUT_3D_INPUT_RANGE 0 1.3\n" +
                          rampLines(9, {-0.2, -0.2, -0.2}, {1.4, 1.4, 1.4}) + cubeLines(5, unit0, {1.3, 1.3, 1.3})},
  };
  const double gamma = 2.4;
  // Gamma is the sole difference from the options used in expectLikeOcio, and it sends the cube
  // through resampling.
  CIDictionary options{{"colorSpace", CIValue(linear())}, {"gamma", CIValue(gamma)}};
  for (auto& f : files) {
    SCOPED_TRACE(f.name);
    std::ofstream(tmp / f.name) << f.text;
    OcioLinear ocio((tmp / f.name).string());
    ASSERT_TRUE(ocio.ok()) << ocio.error();
    auto lut = ComQuenlarLUTReader::importColorLutWithURL((tmp / f.name).string());
    ASSERT_TRUE(lut);
    std::mt19937 rng(11);
    // The inputs stay above zero because a fractional power of a negative number is not a real
    // number.
    std::uniform_real_distribution<float> u(0.05f, 0.95f);
    std::vector<CIVec4> px(100);
    for (auto& p : px) p = {u(rng), u(rng), u(rng), 1};
    auto out = render(lut->applyLut(row(px, linear()), options), int(px.size()), linear());
    ASSERT_EQ(out.size(), px.size());
    // The table is defined on encoded values: table(v^(1/g))^g, through the 64-edge cube.
    for (size_t i = 0; i < px.size(); ++i) {
      // OpenColorIO knows nothing of this gamma, so the reference encodes the input by hand,
      // applies the file and raises the result to the gamma again.
      auto e = ocio.apply(std::pow(px[i].r, 1 / gamma), std::pow(px[i].g, 1 / gamma), std::pow(px[i].b, 1 / gamma));
      // The tolerance is 300 times wider than for direct application, since the 64-point cube
      // interpolates between samples of a curved function.
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[i][k], std::pow(e[size_t(k)], gamma), 3e-3) << i << "," << k;
    }
  }
}

TEST(ColorLUTModel, DomainAndShaperTravelInArchivesPluginInfoCopiesAndIdentifiers) {
  auto plain = ComQuenlarColor3DLUT::initWithLutData(identityCube(3), 3, "t");
  auto lut = ComQuenlarColor3DLUT::initWithLutData(identityCube(3), 3, "t");
  auto shaper = ComQuenlarColor1DLUT::initWithLutData(table({{0, 0, 0, 1}, {0.25f, 0.5f, 1, 1}, {1, 1, 1, 1}}), 3, "t");
  ASSERT_TRUE(plain && lut && shaper);
  const std::string plainId = plain->uuid();
  EXPECT_EQ(plainId, ComQuenlarColorLUT::hashFromData(identityCube(3), "t"));  // no domain: the table's identifier
  // A domain needs its maximum above its minimum on each channel; here green runs from 0 to 0.
  EXPECT_FALSE(lut->setDomain({{0, 0, 0}, {1, 0, 1}}));                          // empty on green
  // A limit that is not a number is refused as well, although a plain test for max <= min would
  // let it through.
  EXPECT_FALSE(lut->setDomain({{0, 0, 0}, {1, NAN, 1}}));
  ASSERT_TRUE(shaper->setDomain({{-0.5f, -0.5f, -0.5f}, {1.5f, 1.5f, 1.5f}}));
  ASSERT_TRUE(lut->setDomain({{-0.1f, 0, 0}, {1.2f, 1, 2}}));
  // The identifier is read between the two changes, so the domain and the shaper are each shown to
  // alter it.
  const std::string domainId = lut->uuid();
  EXPECT_NE(domainId, plainId);
  lut->setShaper(shaper);
  EXPECT_NE(lut->uuid(), domainId);
  EXPECT_FALSE(lut->isEqual(*plain));

  // Checks that a LUT which went through one of the carriers kept its domain and its shaper. A
  // refused LUT arrives as null, the cast stays null, and the assertion stops before it is used.
  auto same = [&](const std::shared_ptr<ComQuenlarColorLUT>& back, const char* how) {
    SCOPED_TRACE(how);
    auto cube = std::dynamic_pointer_cast<ComQuenlarColor3DLUT>(back);
    ASSERT_TRUE(cube);
    EXPECT_EQ(cube->domain().min, lut->domain().min);
    EXPECT_EQ(cube->domain().max, lut->domain().max);
    ASSERT_TRUE(cube->shaper());
    EXPECT_EQ(cube->shaper()->lutData(), shaper->lutData());
    EXPECT_EQ(cube->shaper()->domain().max, shaper->domain().max);
    // The identifier covers the table, title, domain and shaper, so equality here checks them
    // together.
    EXPECT_EQ(cube->uuid(), lut->uuid());
  };
  auto archived = lut->archiveData();
  ASSERT_TRUE(archived);
  same(ComQuenlarColorLUT::colorLutWithArchiveData(*archived), "archive");
  same(ComQuenlarColorLUT::colorLUTWithPluginInfo(lut->pluginInfo()), "plug-in info");
  same(std::static_pointer_cast<ComQuenlarColorLUT>(lut->copy()), "copy");
  // Stored files without a domain read as before, and a stored domain that is not one is refused.
  EXPECT_EQ(ComQuenlarColorLUT::colorLutWithArchiveData(*plain->archiveData())->uuid(), plainId);
  fnd::Dictionary info = lut->pluginInfo();
  // Red's minimum is still -0.1, so a maximum of -1 turns the interval round.
  info["domainMax"] = fnd::Value(fnd::Array{fnd::Value(-1), fnd::Value(1), fnd::Value(1)});
  EXPECT_FALSE(ComQuenlarColorLUT::colorLUTWithPluginInfo(info));
}

TEST(OCIOFiles, BakedFilesMatchOcioTrilinearAtRandomPoints) {
  if (!have("ociobakelut")) GTEST_SKIP() << "OpenColorIO tools are not installed";
  TempDir tmp;
  const std::string grade = "--slope 1.2 0.9 1.1 --offset 0.02 -0.01 0.03 --power 1.1 0.95 1.05";
  fs::path cube = tmp / "graded.cube", oned = tmp / "curves.cube";
  // The tool's messages are merged into the returned text, which is dropped. Success is judged by
  // whether the two files exist.
  run("ociobakelut " + grade + " --sat 0.8 --format iridas_cube --cubesize 5 '" + cube.string() + "' 2>&1");
  // Slope and power act on the channels separately, so a 1D table can hold this grade. The
  // saturation in the command above mixes channels and needs a cube.
  run("ociobakelut --slope 1.2 0.9 1.1 --power 1.1 0.95 1.05 --format resolve_cube '" + oned.string() + "' 2>&1");
  ASSERT_TRUE(fs::exists(cube) && fs::exists(oned));
  expectLikeOcio(cube, 2);
  expectLikeOcio(oned, 1);
}

TEST(ColorLUTModel, FileIconComesFromThePlugInBundlesResources) {
  TempDir tmp;
  const fs::path bundle = tmp / "Icons.bundle";
  fs::create_directories(bundle / "Contents/Resources");
  std::ofstream(bundle / "Contents/Info.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>t</string></dict></plist>";
  // The bundle object is made while the picture is still absent.
  auto b = fnd::Bundle::bundleWithPath(bundle);
  ASSERT_TRUE(b);
  EXPECT_EQ(ComQuenlarColorLUT::gimwFileIconInBundle(*b), nullptr);  // not there yet
  fs::copy_file(fs::path(DORVIX_PLUGIN_RESOURCES) / "gimw_64.png", bundle / "Contents/Resources/gimw_64.png");
  // The same bundle object is asked again after the picture was copied in, so an earlier miss must
  // not be remembered.
  auto icon = ComQuenlarColorLUT::gimwFileIconInBundle(*b);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->size().width, 64);
  // Linked into a test program rather than the bundle, the icon of this code's own bundle is absent.
  EXPECT_EQ(ComQuenlarColorLUT::gimwFileIcon(), nullptr);
}

}  // namespace
