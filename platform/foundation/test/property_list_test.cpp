/*
 * Checks the Value type and the reading and writing of property lists in XML and binary. Most
 * tests send a Value through PropertyListSerialization and back, or hand it damaged or hand-built
 * bytes, and then look at the value or the Error that comes out. sampleValue and edgeValues supply
 * shared input, and binaryPlist assembles structures that a proper writer would not produce. Where
 * python3 is installed, plistlib acts as a second reader and writer, so a mistake made alike by
 * our reader and writer still shows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "test_util.h"

using namespace fnd;
using fndtest::TempHome;

namespace {

// Holds the kinds a property list can carry, picked so that losses show: an integer beyond 32
// bits, markup and non-ASCII characters in a string, a half second in the date, and empty
// containers. The Python script below repeats these values by hand, so a change here has to be
// made there too.
Value sampleValue() {
  Dictionary d;
  d["bool"] = true;
  d["false"] = false;
  d["int"] = 42;
  d["negative"] = std::int64_t(-9000000000LL);
  d["real"] = 0.1;
  d["string"] = "h\u00e9llo \u2014 <&>";
  d["empty"] = "";
  d["data"] = Data{0, 1, 2, 255};
  d["date"] = Date{123456789.5};
  d["array"] = array({1, "two", 3.5, array({}), Value(Dictionary{})});
  d["nested"] = dict({{"a", dict({{"b", array({true})}})}});
  return Value(d);
}

}  // namespace

TEST(Value, EqualityIsDeepAndNumericAcrossKinds) {
  EXPECT_EQ(Value(5), Value(5.0));
  EXPECT_NE(Value(true), Value(1));  // booleans are not numbers for equality
  EXPECT_NE(Value("5"), Value(5));
  // The number rule applies inside containers as well: 1 and 1.0 match at any depth.
  EXPECT_EQ(Value(array({1, "a"})), Value(array({1.0, "a"})));
  EXPECT_NE(Value(array({1, "a"})), Value(array({"a", 1})));
  EXPECT_EQ(Value(dict({{"x", 1}})), Value(dict({{"x", 1}})));
  EXPECT_NE(Value(dict({{"x", 1}})), Value(dict({{"y", 1}})));
  EXPECT_EQ(Value(), Value(nullptr));
  EXPECT_NE(Value(), Value(0));
}

TEST(Value, NumberKeysCompareByValue) {
  Dictionary d;
  d[Key(5)] = "int";
  d[Key(5.0)] = "real";  // the same key
  d[Key(2.5f)] = "float";
  d["5"] = "string";
  // Three entries from four writes: 5 and 5.0 share one, and the string "5" is separate from both.
  EXPECT_EQ(d.size(), 3u);
  EXPECT_EQ(Value(d)[Key(5)].stringValue(), "real");
  // 2.5 is exact in float and in double, so the key written as a float is found with a double.
  EXPECT_EQ(Value(d)[Key(2.5)].stringValue(), "float");
  // Numbers sort before strings, numerically.
  EXPECT_TRUE(d.begin()->first.isNumber());
  EXPECT_DOUBLE_EQ(d.begin()->first.number(), 2.5);
}

TEST(Value, LenientReadersAndMissingEntries) {
  Value v = sampleValue();
  EXPECT_EQ(v["int"].intValue(), 42);
  EXPECT_EQ(v["int"].doubleValue(), 42.0);
  EXPECT_TRUE(v["missing"].isNull());
  EXPECT_TRUE(v["int"]["deeper"].isNull());  // lookup on a non-dictionary
  EXPECT_TRUE(v["array"].at(99).isNull());
  // The argument is what a missing entry gives back.
  EXPECT_EQ(v["missing"].integerValue(7), 7);
  EXPECT_EQ(Value("12.5").doubleValue(), 12.5);
  EXPECT_TRUE(Value("YES").boolValue());
  EXPECT_FALSE(Value("0").boolValue());
  EXPECT_EQ(Value(1e300).integerValue(), INT64_MAX);  // saturates, never UB
  // NaN has no integer value and converting it directly would be undefined, so it reads as 0.
  EXPECT_EQ(Value(std::nan("")).integerValue(), 0);
}

TEST(Value, DeepCopySharesNothingMutable) {
  Value a = sampleValue();
  // The two writes below go through the copy's own pointers at two levels, the top dictionary and
  // the array inside it. A copy of the outer level alone would let the second write reach a.
  Value b = a.deepCopy();
  EXPECT_EQ(a, b);
  (*b.dictionary())["int"] = 43;
  (*(*b.dictionary())["array"].array())[0] = "changed";
  EXPECT_EQ(a["int"].intValue(), 42);
  EXPECT_EQ(a["array"].at(0).intValue(), 1);
}

TEST(Value, DescriptionIsReadable) {
  Value v(dict({{"name", "a b"}, {"n", 3}, {"list", array({1, 2})}}));
  std::string d = v.description();
  // A string with a space is quoted, a number is not.
  EXPECT_NE(d.find("name = \"a b\";"), std::string::npos) << d;
  EXPECT_NE(d.find("n = 3;"), std::string::npos) << d;
}

// Carries no state of its own; it lets one test body run once for each format.
class PropertyListFormats : public ::testing::TestWithParam<PropertyListFormat> {};

TEST_P(PropertyListFormats, EveryKindRoundTrips) {
  Value v = sampleValue();
  Error e;
  auto data = PropertyListSerialization::dataWithPropertyList(v, GetParam(), &e);
  ASSERT_TRUE(data) << e.description();
  PropertyListFormat f{};
  auto back = PropertyListSerialization::propertyListWithData(*data, &f, &e);
  ASSERT_TRUE(back) << e.description();
  // The reader was not told the format, so it must have recognised it from the bytes.
  EXPECT_EQ(f, GetParam());
  // The half second is gone after XML, so the date is checked apart and then put back. The
  // comparison below can then cover the entire value.
  if (GetParam() == PropertyListFormat::XML) {
    // XML dates carry whole seconds.
    EXPECT_DOUBLE_EQ((*back)["date"].date()->sinceReferenceDate, 123456789.0);
    (*back->dictionary())["date"] = Date{123456789.5};
  }
  EXPECT_EQ(*back, v) << back->description();
}

INSTANTIATE_TEST_SUITE_P(Both, PropertyListFormats,
                         ::testing::Values(PropertyListFormat::XML, PropertyListFormat::Binary),
                         [](const auto& info) { return info.param == PropertyListFormat::XML ? "XML" : "Binary"; });

// A Value can hold more than a property list can: null, number keys and objects. The writer must
// refuse these at any depth, as the null inside an array shows, instead of dropping them.
TEST(PropertyList, RefusesWhatAPropertyListCannotHold) {
  struct Case {
    const char* name;
    Value v;
  } cases[] = {
      {"null", Value()},
      {"null inside", Value(array({1, Value()}))},
      {"number key", Value(Dictionary{{Key(3), Value(1)}})},
      {"object", Value(std::make_shared<Object>())},
  };
  for (auto& c : cases) {
    Error e;
    EXPECT_FALSE(PropertyListSerialization::dataWithPropertyList(c.v, PropertyListFormat::Binary, &e)) << c.name;
    EXPECT_EQ(e.code(), NSPropertyListWriteInvalidError) << c.name;
  }
}

TEST(PropertyList, MalformedInputIsAnErrorNotACrash) {
  auto good = *PropertyListSerialization::dataWithPropertyList(sampleValue(), PropertyListFormat::Binary);
  auto xml = *PropertyListSerialization::dataWithPropertyList(sampleValue(), PropertyListFormat::XML);
  // The first five entries are certain failures and the last loop relies on their position, so new
  // cases belong after them.
  std::vector<std::pair<std::string, Data>> cases = {
      {"empty", {}},
      {"garbage", Data{'h', 'e', 'l', 'l', 'o'}},
      {"binary header only", Data{'b', 'p', 'l', 'i', 's', 't', '0', '0'}},
      {"binary truncated", Data(good.begin(), good.begin() + good.size() / 2)},
      {"xml truncated", Data(xml.begin(), xml.begin() + xml.size() / 2)},
  };
  // Every single-byte corruption of the trailer must be caught or parse to something.
  for (std::size_t i = good.size() - 32; i < good.size(); ++i) {
    Data bad = good;
    // Flipping all bits guarantees that the byte differs from the good one.
    bad[i] ^= 0xff;
    cases.push_back({"trailer byte " + std::to_string(i), bad});
  }
  for (auto& [name, d] : cases) {
    Error e;
    auto v = PropertyListSerialization::propertyListWithData(d, nullptr, &e);
    // Some of these changes may still leave a readable list, so success is allowed; a failure must
    // carry the corrupt-data code.
    if (!v) {
      EXPECT_EQ(e.code(), NSPropertyListReadCorruptError) << name;
    }
  }
  for (std::size_t i = 0; i < 5; ++i) EXPECT_FALSE(PropertyListSerialization::propertyListWithData(cases[i].second)) << cases[i].first;
}

namespace {

// A binary property list built by hand from objects given as raw bytes with 1-byte refs.
Data binaryPlist(const std::vector<Data>& objects, std::uint8_t top = 0) {
  // Objects are laid out one after another behind the 8-byte header, so the first is at offset 8.
  // After them come the offset table and the trailer.
  Data out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  // Each offset is a single byte, so header and objects together must stay below 256 bytes. The
  // largest use below needs 8 + 12 * 18 + 2 = 226.
  std::vector<std::uint8_t> offsets;
  for (const auto& o : objects) {
    offsets.push_back(std::uint8_t(out.size()));
    out.insert(out.end(), o.begin(), o.end());
  }
  std::size_t table = out.size();
  out.insert(out.end(), offsets.begin(), offsets.end());
  // The last three trailer fields are 8-byte big-endian numbers: object count, top object and
  // table offset. Setting just their lowest bytes, at 15, 23 and 31, is enough for values this
  // small.
  Data trailer(32, 0);
  trailer[6] = 1;  // offset size
  trailer[7] = 1;  // ref size
  trailer[15] = std::uint8_t(objects.size());
  trailer[23] = top;
  trailer[31] = std::uint8_t(table);
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

}  // namespace

TEST(PropertyList, HostileBinaryStructuresAreRefused) {
  // Sanity: the builder makes a readable list: [1].
  auto ok = PropertyListSerialization::propertyListWithData(binaryPlist({{0xA1, 1}, {0x10, 1}}));
  // 0xA1 is an array of one entry, here a reference to object 1, and 0x10 starts a one-byte
  // integer. If the builder were wrong, the refusals below would pass for the wrong reason.
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, Value(array({1})));

  Error e;
  // An array that contains itself.
  EXPECT_FALSE(PropertyListSerialization::propertyListWithData(binaryPlist({{0xA1, 0}}), nullptr, &e));
  EXPECT_NE(e.localizedDescription().find("cycle"), std::string::npos) << e.localizedDescription();
  // A reference past the object table.
  EXPECT_FALSE(PropertyListSerialization::propertyListWithData(binaryPlist({{0xA1, 9}})));
  // A string whose length runs past the data.
  EXPECT_FALSE(PropertyListSerialization::propertyListWithData(binaryPlist({{0x5F, 0x10, 0xFF, 'a'}})));
  // A dictionary keyed by a number.
  EXPECT_FALSE(PropertyListSerialization::propertyListWithData(binaryPlist({{0xD1, 1, 1}, {0x10, 1}})));
  // Shared references that expand exponentially: 12 levels of 15 references each.
  std::vector<Data> objs;
  // Each array names the next object 15 times and the twelfth names the integer. A few hundred
  // bytes thus stand for 15^12 values, about 1.3 * 10^14, which the reader must notice before it
  // has built them.
  for (int level = 0; level < 12; ++level) {
    // The low half of the marker can give a count of 0 to 14 directly. F says that an integer
    // object with the count comes next.
    Data a{0xAF, 0x10, 15};  // array, count given as a following integer
    for (int i = 0; i < 15; ++i) a.push_back(std::uint8_t(level + 1));
    objs.push_back(a);
  }
  objs.push_back({0x10, 7});
  EXPECT_FALSE(PropertyListSerialization::propertyListWithData(binaryPlist(objs), nullptr, &e));
  EXPECT_NE(e.localizedDescription().find("expands"), std::string::npos) << e.localizedDescription();
}

TEST(PropertyList, DeepNestingIsRefused) {
  std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  // The arrays are never closed, so the text is malformed as well as deep. What matters is that
  // the reader comes back with an error and does not run out of stack.
  for (int i = 0; i < 100000; ++i) xml += "<array>";
  xml += "</plist>";
  EXPECT_FALSE(PropertyListSerialization::propertyListWithData(Data(xml.begin(), xml.end())));
  Value deep = 1;
  // Wraps from the inside out, ending ten levels past the limit. The writer has to enforce the
  // depth too, or it could produce lists that the reader refuses.
  for (int i = 0; i < kMaxPropertyListDepth + 10; ++i) deep = Value(array({deep}));
  EXPECT_FALSE(PropertyListSerialization::dataWithPropertyList(deep, PropertyListFormat::Binary));
}

TEST(PropertyList, UIDsReadAsCFUIDDictionaries) {
  // 0x80 marks a one-byte UID. A Value has no kind of its own for it here, so the number arrives
  // under the key `CF$UID`.
  auto v = PropertyListSerialization::propertyListWithData(binaryPlist({{0xA1, 1}, {0x80, 7}}));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at(0)["CF$UID"].integerValue(), 7);
}

TEST(PropertyListFiles, AtomicWriteReplacesWholeAndReportsErrors) {
  TempHome home;
  std::string path = home / "prefs.plist";
  ASSERT_TRUE(writePropertyListFile(sampleValue(), path));
  // Written over the first file in the other format, so the read below shows whether any of the
  // binary version survived.
  ASSERT_TRUE(writePropertyListFile(Value(dict({{"v", 2}})), path, PropertyListFormat::XML));
  PropertyListFormat f{};
  auto back = readPropertyListFile(path, &f);
  ASSERT_TRUE(back);
  EXPECT_EQ(f, PropertyListFormat::XML);
  EXPECT_EQ((*back)["v"].intValue(), 2);
  // No temporary files are left beside it.
  auto names = FileManager::defaultManager().contentsOfDirectoryAtPath(home.path());
  // Counts with directory_iterator because it also returns dot files, which
  // contentsOfDirectoryAtPath leaves out; a hidden temporary file would be noticed.
  EXPECT_EQ(std::count_if(std::filesystem::directory_iterator(home.path()), {}, [](auto&) { return true; }), 1);

  Error e;
  EXPECT_FALSE(readPropertyListFile(home / "missing.plist", nullptr, &e));
  EXPECT_EQ(e.code(), NSFileReadNoSuchFileError);
  EXPECT_EQ(e.domain(), NSCocoaErrorDomain);
  // Missing parent folders are not created by a write, and the code is the general one, not the
  // read variant.
  EXPECT_FALSE(writePropertyListFile(sampleValue(), home / "no/such/folder/x.plist", PropertyListFormat::Binary, &e));
  EXPECT_EQ(e.code(), NSFileNoSuchFileError);

  // A file beyond the bound is refused before it is read (a sparse file: no disk used).
  std::string huge = home / "huge.plist";
  // The file starts with a valid header before it is stretched, so its size has to be the reason
  // for the refusal.
  fndtest::writeBytes(huge, Data{'b', 'p', 'l', 'i', 's', 't', '0', '0'});
  std::filesystem::resize_file(huge, kMaxPropertyListBytes + 1);
  EXPECT_FALSE(readPropertyListFile(huge, nullptr, &e));
  EXPECT_EQ(e.code(), NSFileReadTooLargeError);
  // The archive reader gives null for a failure and keeps to the same bound when it loads a file.
  EXPECT_TRUE(KeyedUnarchiver::unarchiveObjectWithFile(huge, &e).isNull());
  EXPECT_EQ(e.code(), NSFileReadTooLargeError);
}

TEST(PropertyListPeers, PythonPlistlibReadsOursAndWeReadItsOutput) {
  if (!fndtest::haveProgram("python3")) GTEST_SKIP() << "python3 not installed";
  TempHome home;
  Value v = sampleValue();
  fndtest::writeBytes(home / "ours.bin", *PropertyListSerialization::dataWithPropertyList(v, PropertyListFormat::Binary));
  fndtest::writeBytes(home / "ours.xml", *PropertyListSerialization::dataWithPropertyList(v, PropertyListFormat::XML));
  // Receives the folder as its argument. It first checks both of our files and then writes its own
  // pair for the second half of the test. A failed assert makes Python exit with a nonzero status,
  // which the test sees.
  const char* script = R"PY(
import plistlib, sys, datetime
for name in ("ours.bin", "ours.xml"):
    with open(sys.argv[1] + "/" + name, "rb") as f:
        p = plistlib.load(f)
    assert p["int"] == 42 and p["negative"] == -9000000000, p
    assert p["real"] == 0.1 and p["bool"] is True and p["false"] is False
    assert p["string"] == "h\u00e9llo \u2014 <&>", p["string"]
    assert p["data"] == bytes([0, 1, 2, 255])
    assert p["array"][1] == "two" and p["nested"]["a"]["b"] == [True]
    assert p["date"].replace(microsecond=0) == datetime.datetime(2004, 11, 29, 21, 33, 9), p["date"]
out = {"s": "caf\u00e9", "i": -3, "big": 2**40, "r": 2.5, "d": b"\x00\xff", "l": [1, {"k": True}],
       "t": datetime.datetime(2020, 1, 2, 3, 4, 5)}
for fmt, name in ((plistlib.FMT_BINARY, "py.bin"), (plistlib.FMT_XML, "py.xml")):
    with open(sys.argv[1] + "/" + name, "wb") as f:
        plistlib.dump(out, f, fmt=fmt)
print("ok")
)PY";
  int status = -1;
  std::string out = fndtest::python(home, script, home.path(), &status);
  // Has to stop the test here: without a successful run, py.bin and py.xml may not exist.
  ASSERT_EQ(status, 0) << out;
  for (const char* name : {"py.bin", "py.xml"}) {
    Error e;
    auto p = readPropertyListFile(home / name, nullptr, &e);
    ASSERT_TRUE(p) << name << ": " << e.description();
    EXPECT_EQ((*p)["s"].stringValue(), "caf\u00e9");
    EXPECT_EQ((*p)["i"].integerValue(), -3);
    // 2^40 does not fit in 32 bits, so a narrowed integer would be noticed.
    EXPECT_EQ((*p)["big"].integerValue(), 1LL << 40);
    EXPECT_EQ((*p)["r"].doubleValue(), 2.5);
    EXPECT_EQ(*(*p)["d"].data(), (Data{0, 0xff}));
    EXPECT_TRUE((*p)["l"].at(1)["k"].boolValue());
    ASSERT_TRUE((*p)["t"].isDate());
    // Python's date has no time zone and is taken as UTC: 2020-01-02 starts at 1577923200, and
    // 03:04:05 adds 11045 seconds.
    EXPECT_DOUBLE_EQ((*p)["t"].date()->unixTime(), 1577934245.0);
  }
}

namespace {

// The calendar function is given whole seconds, so the fraction is added afterwards. For dates
// before the reference date it still moves the time forward: -10 with 0.25 gives -9.75.
double at(std::int64_t y, int mo, int d, int h, int mi, int s, double fraction) {
  return Date::secondsFromCalendar(y, mo, d, h, mi, s) + fraction;
}

// Values at the edges of what the formats hold, keyed by name. (No 0.0 beside -0.0: plistlib stores
// equal-comparing floats once in binary.) Python's side of the same table is
// in edgeValuesScript below.
Dictionary edgeValues() {
  // The fractions are sums of powers of two, so they are exact as doubles and as microseconds. The
  // string with a NUL needs its length given, since a plain literal would end at that byte.
  // uintMax is there because it does not fit in a signed 64-bit integer.
  return {
      {"date1", Date{at(1, 1, 1, 0, 0, 0, 0.25)}},
      {"date1900", Date{at(1900, 6, 1, 12, 0, 0, 0.5)}},
      {"date1932", Date{at(1932, 12, 13, 20, 45, 51, 0.25)}},  // just before -2^31 s
      {"date2000", Date{at(2000, 10, 1, 6, 0, 0, 0.75)}},
      {"date2069", Date{at(2069, 1, 19, 3, 14, 8, 0.5)}},  // just after 2^31 s
      {"date2100", Date{at(2100, 3, 1, 0, 0, 0, 0.125)}},
      {"date9999", Date{at(9999, 12, 31, 23, 59, 59, 0.5)}},
      {"intMin", std::numeric_limits<std::int64_t>::min()},
      {"intMax", std::numeric_limits<std::int64_t>::max()},
      {"uintMax", std::numeric_limits<std::uint64_t>::max()},
      {"minusOne", -1},
      {"negativeZero", -0.0},
      {"nan", std::nan("")},
      {"inf", HUGE_VAL},
      {"negInf", -HUGE_VAL},
      {"subnormal", 1e-320},
      {"cr", "a\rb"},
      {"crlf", "a\r\nb"},
      {"nul", std::string("a\0b", 3)},
      {"astral", "x\U0001F600y\u00e9"},
  };
}

// T mirrors edgeValues entry by entry, so the two have to be changed together. X is what XML can
// keep of it. `same` compares types before values because Python treats 1, 1.0 and True as equal,
// and it uses copysign to tell -0.0 from 0.0. The script checks our two files first and then
// writes its own.
const char* edgeValuesScript = R"PY(
import plistlib, sys, math, datetime as dt
def d(*a): return dt.datetime(*a)
T = {
  "date1": d(1, 1, 1, 0, 0, 0, 250000), "date1900": d(1900, 6, 1, 12, 0, 0, 500000),
  "date1932": d(1932, 12, 13, 20, 45, 51, 250000), "date2000": d(2000, 10, 1, 6, 0, 0, 750000),
  "date2069": d(2069, 1, 19, 3, 14, 8, 500000), "date2100": d(2100, 3, 1, 0, 0, 0, 125000),
  "date9999": d(9999, 12, 31, 23, 59, 59, 500000),
  "intMin": -2**63, "intMax": 2**63 - 1, "uintMax": 2**64 - 1, "minusOne": -1,
  "negativeZero": -0.0, "nan": math.nan, "inf": math.inf, "negInf": -math.inf,
  "subnormal": 1e-320, "cr": "a\rb", "crlf": "a\r\nb", "nul": "a\0b", "astral": "x\U0001F600y\u00e9",
}
# XML holds whole seconds and no NUL; plistlib writes CR as LF.
X = {k: (v.replace(microsecond=0) if isinstance(v, dt.datetime) else v) for k, v in T.items() if k != "nul"}
def same(a, b):
    if type(a) is not type(b): return False
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    return a == b
def check(name, got, want):
    bad = [k for k in want if k not in got or not same(got[k], want[k])]
    assert not bad and len(got) == len(want), (name, [(k, got.get(k), want[k]) for k in bad])
folder = sys.argv[1]
check("ours.bin", plistlib.load(open(folder + "/ours.bin", "rb")), T)
check("ours.xml", plistlib.load(open(folder + "/ours.xml", "rb")), X)
plistlib.dump(T, open(folder + "/py.bin", "wb"), fmt=plistlib.FMT_BINARY)
plistlib.dump(X, open(folder + "/py.xml", "wb"), fmt=plistlib.FMT_XML)
print("ok")
)PY";

// Equal, with reals compared by value and sign (NaN equal to NaN) and dates to the microsecond.
bool sameEdgeValue(const Value& a, const Value& b) {
  // Plain == would fail for NaN, which never equals itself, and would let -0.0 pass for 0.0.
  if (a.isReal() && b.isReal()) {
    double x = a.doubleValue(), y = b.doubleValue();
    return (std::isnan(x) && std::isnan(y)) || (x == y && std::signbit(x) == std::signbit(y));
  }
  if (a.isDate() && b.isDate()) return std::fabs(a.date()->sinceReferenceDate - b.date()->sinceReferenceDate) < 1e-6;
  // Value equality matches numbers across kinds, so the type and the large-unsigned mark are
  // compared as well. An integer that came back as a real would otherwise go unnoticed.
  return a.type() == b.type() && a.isLargeUnsigned() == b.isLargeUnsigned() && a == b;
}

// The count catches extra keys and the loop finds missing or changed ones. A failed ASSERT leaves
// just this helper, so the calling test goes on with its next file.
void expectEdgeValues(const std::string& name, const Value& got, const Dictionary& want) {
  ASSERT_TRUE(got.isDictionary()) << name;
  EXPECT_EQ(got.count(), want.size()) << name;
  for (const auto& [k, v] : want)
    EXPECT_TRUE(sameEdgeValue(got[k], v)) << name << " " << k.string() << ": " << got[k].description() << " vs "
                                          << v.description();
}

}  // namespace

TEST(PropertyListPeers, EdgeValuesMatchPlistlibBothWaysInBothFormats) {
  if (!fndtest::haveProgram("python3")) GTEST_SKIP() << "python3 not installed";
  TempHome home;
  Dictionary all = edgeValues(), xml = all;
  // XML has no way to hold a NUL, and with this entry the write would be refused as a whole.
  xml.erase("nul");
  Error e;
  auto bin = PropertyListSerialization::dataWithPropertyList(Value(all), PropertyListFormat::Binary, &e);
  ASSERT_TRUE(bin) << e.description();
  auto text = PropertyListSerialization::dataWithPropertyList(Value(xml), PropertyListFormat::XML, &e);
  ASSERT_TRUE(text) << e.description();
  fndtest::writeBytes(home / "ours.bin", *bin);
  fndtest::writeBytes(home / "ours.xml", *text);
  int status = -1;
  std::string out = fndtest::python(home, edgeValuesScript, home.path(), &status);
  ASSERT_EQ(status, 0) << out;

  // Ours read back, and plistlib's files read by us.
  expectEdgeValues("ours.bin", *PropertyListSerialization::propertyListWithData(*bin), all);
  // Whole seconds are found by rounding down, not toward zero. Dates before the reference date are
  // negative: -9.75 must become -10, the start of the same calendar second, where cutting off the
  // fraction would give -9.
  Dictionary xmlWant = xml;
  for (auto& [k, v] : xmlWant)
    if (v.isDate()) v = Date{std::floor(v.date()->sinceReferenceDate)};
  // Compared while cr and crlf still hold their carriage returns, because our own XML has to
  // preserve them.
  expectEdgeValues("ours.xml", *PropertyListSerialization::propertyListWithData(*text), xmlWant);
  auto pyBin = readPropertyListFile(home / "py.bin", nullptr, &e);
  ASSERT_TRUE(pyBin) << e.description();
  expectEdgeValues("py.bin", *pyBin, all);
  // From here on the expectations are for plistlib's file alone. It writes both CR and CRLF as a
  // single LF, so these two lines must stay after the check of our own XML.
  xmlWant["cr"] = "a\nb";
  xmlWant["crlf"] = "a\nb";
  auto pyXml = readPropertyListFile(home / "py.xml", nullptr, &e);
  ASSERT_TRUE(pyXml) << e.description();
  expectEdgeValues("py.xml", *pyXml, xmlWant);
}

// Covers both directions: values that the writer must refuse with a reason, then bytes and text
// that the reader must refuse as corrupt. Several inputs are just one step outside the range, and
// the end of the test reads the largest unsigned integer and the earliest date to show that the
// limits themselves are accepted.
TEST(PropertyList, ValuesAFormatCannotHoldAreRefusedClearly) {
  // `why` is a piece of the message that must appear, so that a value refused for some unrelated
  // reason does not count.
  struct Case {
    const char* name;
    Value v;
    PropertyListFormat format;
    const char* why;
  } writes[] = {
      {"NUL in an XML string", std::string("a\0b", 3), PropertyListFormat::XML, "NUL"},
      {"NUL in an XML key", Dictionary{{std::string("k\0", 2), 1}}, PropertyListFormat::XML, "NUL"},
      {"control character in XML", "bell\a", PropertyListFormat::XML, "control character"},
      {"string not UTF-8", "caf\xe9", PropertyListFormat::Binary, "UTF-8"},
      {"NaN date", Date{std::nan("")}, PropertyListFormat::Binary, "date out of range"},
      {"date after 9999", Date{1e300}, PropertyListFormat::XML, "date out of range"},
      {"date before year 1", Date{Date::kEarliest - 1}, PropertyListFormat::Binary, "date out of range"},
  };
  for (auto& c : writes) {
    Error e;
    EXPECT_FALSE(PropertyListSerialization::dataWithPropertyList(c.v, c.format, &e)) << c.name;
    EXPECT_EQ(e.code(), NSPropertyListWriteInvalidError) << c.name;
    EXPECT_NE(e.localizedDescription().find(c.why), std::string::npos) << c.name << ": " << e.localizedDescription();
  }
  // A NUL key is kept in binary.
  auto bin = PropertyListSerialization::dataWithPropertyList(Value(Dictionary{{std::string("k\0", 2), 1}}),
                                                             PropertyListFormat::Binary);
  // The refusal of NUL belongs to XML, not to the Value: binary strings carry a length, so the
  // byte can be stored. The lookup below also needs the two-character key.
  ASSERT_TRUE(bin);
  EXPECT_EQ((*PropertyListSerialization::propertyListWithData(*bin))[std::string("k\0", 2)].intValue(), 1);

  // Builds a binary date object: the marker 0x33, then the double's 8 bytes with the highest
  // first. memcpy takes the bit pattern without converting the number, so NaN and infinite-looking
  // sizes pass through unchanged.
  auto bits = [](double d) {
    Data o{0x33};
    std::uint64_t b;
    std::memcpy(&b, &d, 8);
    for (int i = 7; i >= 0; --i) o.push_back(std::uint8_t(b >> (8 * i)));
    return o;
  };
  // 0x14 announces a 16-byte integer. These eight bytes are its upper half with the value 1; the
  // eight zeros added next are the lower half, which makes 1 * 2^64.
  Data tooBig{0x14, 0, 0, 0, 0, 0, 0, 0, 1};  // 2^64
  tooBig.insert(tooBig.end(), 8, 0);
  // Wraps a fragment in the smallest complete document, so that the fragment is the one thing that
  // can be wrong.
  auto xmlOf = [](const std::string& body) {
    std::string s = "<?xml version=\"1.0\"?><plist version=\"1.0\">" + body + "</plist>";
    return Data(s.begin(), s.end());
  };
  // 18446744073709551616 is one more than the largest unsigned 64-bit value, and
  // -9223372036854775809 is one less than the smallest signed one. The reader must refuse them
  // instead of wrapping or rounding.
  std::pair<const char*, Data> reads[] = {
      {"NaN date", binaryPlist({bits(std::nan(""))})},
      {"date 1e300", binaryPlist({bits(1e300)})},
      {"date -1e300", binaryPlist({bits(-1e300)})},
      {"integer 2^64", binaryPlist({tooBig})},
      {"XML integer 2^64", xmlOf("<integer>18446744073709551616</integer>")},
      {"XML integer below -2^63", xmlOf("<integer>-9223372036854775809</integer>")},
      {"XML date year 10000", xmlOf("<date>10000-01-01T00:00:00Z</date>")},
      {"XML date not a date", xmlOf("<date>yesterday</date>")},
      {"XML date February 30", xmlOf("<date>2001-02-30T00:00:00Z</date>")},
  };
  for (auto& [name, d] : reads) {
    Error e;
    EXPECT_FALSE(PropertyListSerialization::propertyListWithData(d, nullptr, &e)) << name;
    EXPECT_EQ(e.code(), NSPropertyListReadCorruptError) << name;
  }
  // What the XML text hides inside comments and CDATA stays text.
  auto v = PropertyListSerialization::propertyListWithData(
      xmlOf("<array><!-- <date>x</date> --><string><![CDATA[<integer>18446744073709551616</integer>]]></string>"
            "<integer>18446744073709551615</integer><date>1-01-01T00:00:00Z</date></array>"));
  ASSERT_TRUE(v);
  // The comment adds no entry, so the string is at index 0. Its text looks like an integer that is
  // out of range, and must not be checked as one.
  EXPECT_EQ(v->at(0).stringValue(), "<integer>18446744073709551616</integer>");
  EXPECT_EQ(v->at(1).unsignedIntegerValue(), std::numeric_limits<std::uint64_t>::max());
  // A year written without leading zeros is accepted and gives the earliest date allowed.
  EXPECT_EQ(v->at(2).date()->sinceReferenceDate, Date::kEarliest);
}

TEST(PropertyList, LargeArraysReadInLinearTime) {
  // 262,144 entries: a quarter-megabyte-scale list that once took minutes to read.
  Array a(262144);
  // Fills the array completely, since entries left as null could not be written. The values differ
  // from one another, so entries cannot simply be shared.
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = Value(std::int64_t(i * 7));
  // No clock is read here: a reader whose cost grows with the square of the length shows up as a
  // very slow run, not as a failed check.
  for (auto format : {PropertyListFormat::Binary, PropertyListFormat::XML}) {
    auto d = PropertyListSerialization::dataWithPropertyList(Value(a), format);
    ASSERT_TRUE(d);
    auto back = PropertyListSerialization::propertyListWithData(*d);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->count(), a.size());
    // The last entry is the one a lost or shifted element would disturb: 262143 * 7 = 1835001.
    EXPECT_EQ(back->at(262143).integerValue(), 262143 * 7);
  }
}

TEST(Value, DatesDescribeAsCalendarDatesOrAsInvalid) {
  EXPECT_EQ(Value(Date{Date::kEarliest}).description(), "0001-01-01 00:00:00 +0000");
  // The fraction is dropped, not rounded; rounding up would give the year 10000, which is outside
  // the range.
  EXPECT_EQ(Value(Date{at(9999, 12, 31, 23, 59, 59, 0.9)}).description(), "9999-12-31 23:59:59 +0000");
  // A quarter second before the start of 2001 belongs to the last second of 2000, so the time is
  // rounded down here as well.
  EXPECT_EQ(Value(Date{-0.25}).description(), "2000-12-31 23:59:59 +0000");
  EXPECT_EQ(Value(Date{std::nan("")}).description(), "<invalid date>");
  EXPECT_EQ(Value(Date{1e300}).description(), "<invalid date>");
  EXPECT_EQ(Value(std::numeric_limits<std::uint64_t>::max()).stringValue(), "18446744073709551615");
  // Both have all 64 bits set, so a comparison of the raw bits would call them equal.
  EXPECT_NE(Value(std::numeric_limits<std::uint64_t>::max()), Value(-1));
}
