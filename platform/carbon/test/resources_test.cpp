/*
 * Checks the resource-file writer and reader against each other and against an outside reader,
 * then the chain of open files through the C calls. sample() supplies the resources for the format
 * tests, and open() goes from a path to an open resource file. The chain is global to the process,
 * so a test that leaves a file open changes the current file for later ones.
 */
#include "carbon/Resources.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;

// Covers two resources under one type, a negative id, a non-zero attribute, a missing name and
// empty data. Written out, it has 19 data bytes at 256 and a 96-byte map at 275.
std::vector<carbon::Resource> sample() {
  return {{CarbonFourCC("cntr"), 128, 0, "config", {1, 2, 3, 4, 5}},
          {CarbonFourCC("cntr"), 129, 0x20, "", {}},
          {CarbonFourCC("STR "), -4000, 0, "a name", {'h', 'i'}}};
}

struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string templ = (fs::temp_directory_path() / "carbon-XXXXXX").string();
    path = mkdtemp(templ.data());
  }
  ~TempFolder() { fs::remove_all(path); }
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    const auto p = path / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
    return p.string();
  }
};

OSErr open(const std::string& path, ResFileRefNum* ref) {
  FSRef fsref;
  // A path error is returned as it is, so an absent file gives fnfErr without reaching
  // FSOpenResourceFile.
  if (OSErr e = FSPathMakeRef(reinterpret_cast<const uint8_t*>(path.c_str()), &fsref, nullptr)) return e;
  HFSUniStr255 fork;
  FSGetDataForkName(&fork);
  return FSOpenResourceFile(&fsref, fork.length, fork.unicode, fsRdPerm, ref);
}

TEST(ResourceFile, WrittenFileParsesBackWithEveryField) {
  const auto bytes = carbon::writeResourceFile(sample());
  std::string why;
  auto parsed = carbon::parseResourceFile(bytes.data(), bytes.size(), &why);
  ASSERT_TRUE(parsed) << why;
  ASSERT_EQ(parsed->size(), 3u);
  const auto want = sample();
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*parsed)[i].type, want[i].type);
    EXPECT_EQ((*parsed)[i].id, want[i].id);
    EXPECT_EQ((*parsed)[i].attributes, want[i].attributes);
    EXPECT_EQ((*parsed)[i].name, want[i].name);
    EXPECT_EQ((*parsed)[i].data, want[i].data);
  }
  // With no resources the data section is empty and the map has 30 bytes, the shortest the reader
  // accepts.
  const auto empty = carbon::writeResourceFile({});
  auto none = carbon::parseResourceFile(empty.data(), empty.size(), &why);
  ASSERT_TRUE(none) << why;
  EXPECT_TRUE(none->empty());
}

// fontTools reads classic resource files on its own; it must see what we wrote.
TEST(ResourceFile, IndependentReaderAgrees) {
  const std::string python = CARBON_PEER_PYTHON;
  if (python.empty() || std::system((python + " -c 'import fontTools.misc.macRes' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "python3-fonttools is not installed";
  TempFolder tmp;
  const auto path = tmp.write("peer.rsrc", carbon::writeResourceFile(sample()));
  const std::string script =
      "import sys\n"
      "from fontTools.misc.macRes import ResourceReader\n"
      "r = ResourceReader(sys.argv[1])\n"
      "for t in sorted(r.types):\n"
      "  for res in r[t]:\n"
      "    print(t.strip(), res.id, res.name or '-', res.data.hex())\n";
  const auto scriptPath = tmp.write("peer.py", {script.begin(), script.end()});
  FILE* p = popen((python + " " + scriptPath + " " + path).c_str(), "r");
  ASSERT_TRUE(p);
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << out;
  // Capitals sort first in ASCII, so the STR type leads. 6869 is "hi" in hex, and the last line
  // ends in a space because that resource has no data.
  EXPECT_EQ(out, "STR -4000 a name 6869\ncntr 128 config 0102030405\ncntr 129 - \n");
}

// A file that is cut short or whose lengths point past their sections is refused whole.
TEST(ResourceFile, TruncatedOrLyingFilesAreRefused) {
  const auto good = carbon::writeResourceFile(sample());
  auto be32 = [](std::vector<uint8_t>& v, size_t at, uint32_t x) {
    v[at] = uint8_t(x >> 24), v[at + 1] = uint8_t(x >> 16), v[at + 2] = uint8_t(x >> 8), v[at + 3] = uint8_t(x);
  };
  // The damage below counts from mapOff: the type list starts at 28, its two entries at 30 and 38,
  // and the first reference at 46.
  const uint32_t dataOff = 256, mapOff = uint32_t(good[4] << 24 | good[5] << 16 | good[6] << 8 | good[7]);
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  // In the wrapping case 0xFFFFFFF0 + 0x20 would be 0x10 in 32 bits and pass a plain sum check;
  // the reader's 64-bit test still refuses it.
  const Case cases[] = {
      {"empty file", [](auto& v) { v.clear(); }},
      {"cut inside the header", [](auto& v) { v.resize(10); }},
      {"cut inside the map", [](auto& v) { v.resize(v.size() - 5); }},
      {"cut before the map", [&](auto& v) { v.resize(mapOff); }},
      {"data length past the end", [&](auto& v) { be32(v, 8, 0x7FFFFFF0); }},
      {"map offset past the end", [&](auto& v) { be32(v, 4, uint32_t(v.size())); }},
      {"offset plus length wraps", [&](auto& v) { be32(v, 0, 0xFFFFFFF0); be32(v, 8, 0x20); }},
      {"map shorter than its header", [&](auto& v) { be32(v, 12, 8); }},
      {"resource longer than the data", [&](auto& v) { be32(v, dataOff, 0x00FFFFFF); }},
      {"type list offset outside the map", [&](auto& v) { v[mapOff + 24] = 0xFF, v[mapOff + 25] = 0xF0; }},
      {"more types than the map holds", [&](auto& v) { v[mapOff + 28] = 0x40, v[mapOff + 29] = 0x00; }},
      {"reference data offset past the data", [&](auto& v) { v[mapOff + 28 + 2 + 16 + 5] = 0x7F; }},
      {"name offset outside the map", [&](auto& v) { v[mapOff + 28 + 2 + 16 + 2] = 0x7F; }},
      {"a type listed twice", [&](auto& v) { std::copy_n(&v[mapOff + 30], 4, &v[mapOff + 38]); }},
  };
  TempFolder tmp;
  for (const auto& c : cases) {
    auto bytes = good;
    c.damage(bytes);
    std::string why;
    EXPECT_FALSE(carbon::parseResourceFile(bytes.data(), bytes.size(), &why)) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
    // A refused file must not become current, so the number is taken before the attempt and
    // compared after it.
    const ResFileRefNum before = CurResFile();
    ResFileRefNum ref = 0;
    EXPECT_EQ(open(tmp.write("bad.rsrc", bytes), &ref), mapReadErr) << c.what;
    EXPECT_EQ(CurResFile(), before) << c.what;
  }
}

TEST(ResourceChain, SearchOrderCurrentFileAndClosing) {
  TempFolder tmp;
  // Both files hold id 128 with different data, so the result shows which one answered; id 1
  // exists only in the older file.
  const auto a = tmp.write("a.rsrc", carbon::writeResourceFile({{CarbonFourCC("cntr"), 128, 0, "", {'A'}},
                                                                {CarbonFourCC("cntr"), 1, 0, "", {'1'}}}));
  const auto b = tmp.write("b.rsrc", carbon::writeResourceFile({{CarbonFourCC("cntr"), 128, 0, "", {'B', 'B'}}}));
  ResFileRefNum ra = 0, rb = 0;
  ASSERT_EQ(open(a, &ra), noErr);
  ASSERT_EQ(open(b, &rb), noErr);
  EXPECT_EQ(CurResFile(), rb);

  Handle h = GetResource(CarbonFourCC("cntr"), 128);  // the newest file wins
  ASSERT_TRUE(h);
  EXPECT_EQ(GetHandleSize(h), 2);
  EXPECT_EQ((*h)[0], 'B');
  ReleaseResource(h);

  Handle older = GetResource(CarbonFourCC("cntr"), 1);  // found further down the chain
  ASSERT_TRUE(older);
  EXPECT_EQ((*older)[0], '1');
  // The current file has no id 1, and Get1Resource stops there although the older file has it.
  EXPECT_EQ(Get1Resource(CarbonFourCC("cntr"), 1), nullptr);
  EXPECT_EQ(ResError(), resNotFound);

  // With the older file current the search starts there and skips the newer one, so id 128 now
  // gives 'A'.
  UseResFile(ra);
  EXPECT_EQ(GetResource(CarbonFourCC("cntr"), 128)[0][0], 'A');  // left loaded: closing disposes it
  // The newer file is made current again so that closing it has to hand over to the older one.
  UseResFile(rb);
  CloseResFile(rb);
  EXPECT_EQ(CurResFile(), ra);
  CloseResFile(ra);
  EXPECT_EQ(CurResFile(), 0);
  EXPECT_EQ(GetResource(CarbonFourCC("cntr"), 128), nullptr);

  ResFileRefNum missing = 0;
  EXPECT_EQ(open((tmp.path / "absent.rsrc").string(), &missing), fnfErr);
}

}  // namespace
