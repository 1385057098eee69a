/*
 * Exercises the keyed and sequential archivers by round trips, by inspecting the produced layout,
 * by exchanging files with plistlib and plistutil, and by decoding damaged or oversized archives.
 * Two registered classes carry the data: Node uses keyed calls for its fields, Plain positional
 * ones that depend on call order. Helpers fill objects with fixed values and compare them, or
 * assemble an archive by hand from its object table. Several tests replace the log sink to capture
 * or silence expected messages and set it back to nullptr afterwards, since it outlives the
 * unarchiver being tested.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_util.h"

using namespace fnd;
using fndtest::TempHome;

namespace {

// A class exercising every keyed coder call.
class Node : public Object {
 public:
  std::string className() const override { return "TestNode"; }
  // TestBase is not registered here. It gives the hierarchy a middle entry, so the layout test can
  // see that the whole list is written in order.
  std::vector<std::string> classHierarchy() const override { return {"TestNode", "TestBase", "NSObject"}; }

  std::string name;
  bool flag = false;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  float f = 0;
  double d = 0;
  Data bytes;
  Point point;
  Size size;
  Rect rect;
  Value payload;
  // A strong reference, so a ring of nodes keeps itself alive until a test resets one link.
  std::shared_ptr<Node> peer;
  double matrix[9] = {};

  // Keyed entries may be written in any order, but the unkeyed matrix takes its names from a
  // running position. The opening check makes the sequential archiver refuse the class before any
  // field is written.
  void encodeWithCoder(Coder& c) const override {
    c.requireKeyedCoding(className());
    c.encodeObject(Value(name), "name");
    c.encodeBool(flag, "flag");
    c.encodeInt32(i32, "i32");
    c.encodeInt64(i64, "i64");
    c.encodeFloat(f, "f");
    c.encodeDouble(d, "d");
    c.encodeBytes(bytes.data(), bytes.size(), "bytes");
    c.encodePoint(point, "point");
    c.encodeSize(size, "size");
    c.encodeRect(rect, "rect");
    c.encodeObject(payload, "payload");
    c.encodeObject(Value(peer), "peer");
    c.encodeObject(Value("escaped"), "$class");  // a caller's key that looks like the archive's own
    // One call for nine doubles produces nine separate entries, "$0" to "$8", which the layout
    // test looks up.
    c.encodeValueOfObjCType("[9d]", matrix);
  }
  void initWithCoder(Coder& c) override {
    c.requireKeyedCoding(className());
    name = c.decodeStringForKey("name");
    flag = c.decodeBoolForKey("flag");
    i32 = c.decodeInt32ForKey("i32");
    i64 = c.decodeInt64ForKey("i64");
    f = c.decodeFloatForKey("f");
    d = c.decodeDoubleForKey("d");
    bytes = c.decodeBytesForKey("bytes");
    point = c.decodePointForKey("point");
    size = c.decodeSizeForKey("size");
    rect = c.decodeRectForKey("rect");
    payload = c.decodeObjectForKey("payload");
    peer = c.decodeObjectOfClass<Node>("TestNode", "peer");
    // The archive does contain "$0" by now, written for the matrix. A caller asking for that name
    // must not reach it, just as the caller's "$class" is kept apart from the real class
    // reference.
    if (c.containsValueForKey("$0")) ADD_FAILURE() << "unkeyed keys must not be visible as caller keys";
    // Leaving here keeps the matrix at its zero initial values, which the plistlib import test
    // checks.
    if (!c.containsValueForKey("$class")) return;  // written by another tool, without the extras
    EXPECT_EQ(c.decodeStringForKey("$class"), "escaped");
    c.decodeValueOfObjCType("[9d]", matrix);
  }
};
FND_REGISTER_CLASS(Node, "TestNode");

// A class that also takes the sequential coder.
class Plain : public Object {
 public:
  std::string className() const override { return "TestPlain"; }
  int n = 0;
  Value v;
  // No keys are given, so initWithCoder has to read the integer and then the object in this same
  // order. The same calls also work in a keyed archive, where a later test stores a Plain as a
  // payload.
  void encodeWithCoder(Coder& c) const override {
    c.encodeValueOfObjCType("i", &n);
    c.encodeObject(v);
  }
  void initWithCoder(Coder& c) override {
    c.decodeValueOfObjCType("i", &n);
    v = c.decodeObject();
  }
};
FND_REGISTER_CLASS(Plain, "TestPlain");

Value everyKind() {
  return Value(dict({{"null-free", true},
                     {"int", -7},
                     {"big", std::int64_t(1) << 40},
                     {"real", 2.25},
                     {"string", "caf\u00e9"},
                     {"data", Data{1, 2, 3}},
                     {"date", Date{1000.5}},
                     {"array", array({1, "x", array({})})},
                     {"numbers", Value(Dictionary{{Key(1.5f), Value("a")}, {Key(2), Value("b")}})}}));
}

// Apart from the name, each node gets the same values, and peer stays null for the test to set.
// Large negative integers exercise sign and width, and 1/3 has no short decimal form, so a writer
// that rounds would be noticed.
std::shared_ptr<Node> makeNode(const std::string& name) {
  auto n = std::make_shared<Node>();
  n->name = name;
  n->flag = true;
  n->i32 = -123456;
  n->i64 = -(std::int64_t(1) << 50);
  n->f = 1.25f;
  n->d = 1.0 / 3.0;
  n->bytes = Data(72, 0xAB);
  n->point = {1.5, -2};
  n->size = {640, 480};
  n->rect = makeRect(0.5, 1, 100, 200.25);
  n->payload = everyKind();
  for (int i = 0; i < 9; ++i) n->matrix[i] = i * 0.5;
  return n;
}

// Compares with exact equality, floating point included. Peers are left out, since following them
// would not end on a ring, so tests check those links themselves.
void expectSameFields(const Node& a, const Node& b) {
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.flag, b.flag);
  EXPECT_EQ(a.i32, b.i32);
  EXPECT_EQ(a.i64, b.i64);
  EXPECT_EQ(a.f, b.f);
  EXPECT_EQ(a.d, b.d);
  EXPECT_EQ(a.bytes, b.bytes);
  EXPECT_EQ(a.point, b.point);
  EXPECT_EQ(a.size, b.size);
  EXPECT_EQ(a.rect, b.rect);
  EXPECT_EQ(a.payload, b.payload) << b.payload.description();
  for (int i = 0; i < 9; ++i) EXPECT_EQ(a.matrix[i], b.matrix[i]);
}

}  // namespace

TEST(KeyedArchive, GraphWithSharedReferencesAndCyclesRoundTrips) {
  auto a = makeNode("a"), b = makeNode("b"), shared = makeNode("shared");
  a->peer = shared;
  b->peer = shared;
  auto ring1 = makeNode("ring1"), ring2 = makeNode("ring2");
  ring1->peer = ring2;
  ring2->peer = ring1;  // a cycle between registered objects
  // Node a is listed twice and shares a peer with b, while ring1 leads into a cycle. One archive
  // thus covers repeated, shared and circular references.
  Value root(array({Value(a), Value(b), Value(a), Value(ring1)}));

  Error e;
  auto data = KeyedArchiver::archivedDataWithRootObject(root, &e);
  ASSERT_TRUE(data) << e.description();
  // Naming TestNode once is enough for the peers too, because they are of the same class.
  Value back = KeyedUnarchiver::unarchivedObjectOfClasses({"TestNode"}, *data, &e);
  ASSERT_TRUE(back.isArray()) << e.description();
  ASSERT_EQ(back.count(), 4u);
  auto a2 = back.at(0).objectAs<Node>(), b2 = back.at(1).objectAs<Node>(), a3 = back.at(2).objectAs<Node>();
  auto r1 = back.at(3).objectAs<Node>();
  ASSERT_TRUE(a2 && b2 && a3 && r1);
  EXPECT_EQ(a2, a3);              // one object, twice
  EXPECT_EQ(a2->peer, b2->peer);  // shared reference stays shared
  expectSameFields(*a, *a2);
  expectSameFields(*shared, *a2->peer);
  ASSERT_TRUE(r1->peer);
  // Two steps around the decoded ring must return to the same pointer, not to an equal copy.
  EXPECT_EQ(r1->peer->peer, r1);
  // Break the cycles so nothing leaks.
  ring2->peer.reset();
  r1->peer->peer.reset();
}

TEST(KeyedArchive, ValuesAloneRoundTrip) {
  // The list includes a null root and a null inside an array, so nulls have to survive as data.
  for (const Value& v : {everyKind(), Value("just a string"), Value(3), Value(), Value(array({Value(), 1}))}) {
    auto data = KeyedArchiver::archivedDataWithRootObject(v);
    ASSERT_TRUE(data);
    Error e;
    Value back = KeyedUnarchiver::unarchiveObjectWithData(*data, &e);
    // A null result is legitimate for the null root, so only the error object tells success from
    // failure.
    EXPECT_FALSE(e) << e.description();
    EXPECT_EQ(back, v) << back.description();
  }
}

TEST(KeyedArchive, LayoutIsTheStandardOne) {
  auto n = makeNode("n");
  KeyedArchiver ar;
  // The key given here becomes the entry name under "$top" that the lookups below start from.
  ar.encodeObject(Value(n), "root");
  const Value& a = ar.archiveValue();
  EXPECT_EQ(a["$archiver"].stringValue(), "NSKeyedArchiver");
  EXPECT_EQ(a["$version"].integerValue(), 100000);
  EXPECT_EQ(a["$objects"].at(0).stringValue(), "$null");
  // References are indexes into "$objects". The chain runs from "$top" to the root object, and
  // from its "$class" entry to the class description.
  std::int64_t rootUid = a["$top"]["root"]["CF$UID"].integerValue();
  const Value& obj = a["$objects"].at(std::size_t(rootUid));
  const Value& cls = a["$objects"].at(std::size_t(obj["$class"]["CF$UID"].integerValue()));
  EXPECT_EQ(cls["$classname"].stringValue(), "TestNode");
  EXPECT_EQ(cls["$classes"], Value(array({"TestNode", "TestBase", "NSObject"})));
  // Numbers, points and rects sit directly in the object's own dictionary, whereas the payload is
  // reached through a reference.
  EXPECT_EQ(obj["i32"].integerValue(), -123456);
  EXPECT_EQ(obj["point"].stringValue(), "{1.5, -2}");
  EXPECT_EQ(obj["rect"].stringValue(), "{{0.5, 1}, {100, 200.25}}");
  // The caller's "$class" key gained a second dollar sign on writing. Its reference must be above
  // 0, because index 0 is the "$null" placeholder.
  EXPECT_EQ(obj["$$class"]["CF$UID"].integerValue() > 0, true);
  EXPECT_EQ(obj["$8"].doubleValue(), 4.0);  // the ninth unkeyed double
  // A dictionary is stored as two parallel arrays, with the key and the value of an entry at the
  // same position.
  const Value& payload = a["$objects"].at(std::size_t(obj["payload"]["CF$UID"].integerValue()));
  EXPECT_TRUE(payload["NS.keys"].isArray());
  EXPECT_TRUE(payload["NS.objects"].isArray());
}

TEST(KeyedArchivePeers, PlistlibAndPlistutilReadOurArchives) {
  TempHome home;
  auto n = makeNode("peer-check");
  n->peer = makeNode("inner");
  std::string path = home / "graph.archive";
  ASSERT_TRUE(KeyedArchiver::archiveRootObject(Value(n), path));

  // Each tool is checked only if installed. The test counts as skipped only when neither is, so
  // one available tool still gives a real result.
  if (fndtest::haveProgram("python3")) {
    const char* script = R"PY(
import plistlib, sys
with open(sys.argv[1], "rb") as f:
    a = plistlib.load(f)
assert a["$archiver"] == "NSKeyedArchiver" and a["$version"] == 100000
objs = a["$objects"]
assert objs[0] == "$null"
root = objs[a["$top"]["root"].data]
cls = objs[root["$class"].data]
assert cls["$classname"] == "TestNode" and cls["$classes"][-1] == "NSObject", cls
assert objs[root["name"].data] == "peer-check"
assert root["i64"] == -(1 << 50) and root["flag"] is True and abs(root["f"] - 1.25) < 1e-9
assert root["bytes"] == bytes([0xAB]) * 72
inner = objs[root["peer"].data]
assert objs[inner["name"].data] == "inner"
payload = objs[root["payload"].data]
keys = [objs[k.data] for k in payload["NS.keys"]]
assert "string" in keys, keys
print("ok")
)PY";
    // Starts at a failing value, so a script that never ran cannot pass for a success.
    int status = -1;
    std::string out = fndtest::python(home, script, path, &status);
    EXPECT_EQ(status, 0) << out;
  }
  if (fndtest::haveProgram("plistutil")) {
    // plistutil's XML writes UIDs as {CF$UID: n}; we must read that form back.
    int status = -1;
    // Error output is merged into the captured text so that a failed conversion explains itself in
    // the assertion message.
    std::string out = fndtest::run("plistutil -i " + path + " -o " + home / "graph.xml" + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    std::string xml = fndtest::run("cat " + home / "graph.xml");
    EXPECT_NE(xml.find("CF$UID"), std::string::npos);
    Error e;
    auto back = KeyedUnarchiver::unarchiveObjectWithFile(home / "graph.xml", &e).objectAs<Node>();
    ASSERT_TRUE(back) << e.description();
    // The fields must still match exactly after the detour through XML, including 1/3 and the 72
    // data bytes.
    expectSameFields(*n, *back);
    ASSERT_TRUE(back->peer);
    EXPECT_EQ(back->peer->name, "inner");
  }
  if (!fndtest::haveProgram("python3") && !fndtest::haveProgram("plistutil")) GTEST_SKIP() << "no peers installed";
}

TEST(KeyedArchivePeers, WeReadAnArchiveWrittenByPlistlib) {
  if (!fndtest::haveProgram("python3")) GTEST_SKIP() << "python3 not installed";
  TempHome home;
  // The objects refer to each other by position: the root is 1, its payload is dictionary 5, whose
  // key 6 is "list" and whose value 7 is an array of objects 3 and 10. The peer points at 0, the
  // null entry.
  const char* script = R"PY(
import plistlib, sys
U = plistlib.UID
objects = [
    "$null",
    {"$class": U(2), "name": U(3), "i32": 7, "flag": True, "d": 0.5, "rect": U(4), "payload": U(5), "peer": U(0)},
    {"$classname": "TestNode", "$classes": ["TestNode", "NSObject"]},
    "from python",
    "{{1, 2}, {3, 4}}",
    {"$class": U(8), "NS.keys": [U(6)], "NS.objects": [U(7)]},
    "list",
    {"$class": U(9), "NS.objects": [U(3), U(10)]},
    {"$classname": "NSMutableDictionary", "$classes": ["NSMutableDictionary", "NSDictionary", "NSObject"]},
    {"$classname": "NSMutableArray", "$classes": ["NSMutableArray", "NSArray", "NSObject"]},
    12,
]
a = {"$archiver": "NSKeyedArchiver", "$version": 100000, "$top": {"root": U(1)}, "$objects": objects}
with open(sys.argv[1], "wb") as f:
    plistlib.dump(a, f, fmt=plistlib.FMT_BINARY)
print("ok")
)PY";
  int status = -1;
  std::string out = fndtest::python(home, script, home / "py.archive", &status);
  ASSERT_EQ(status, 0) << out;
  Error e;
  auto n = KeyedUnarchiver::unarchiveObjectWithFile(home / "py.archive", &e).objectAs<Node>();
  ASSERT_TRUE(n) << e.description();
  EXPECT_EQ(n->name, "from python");
  EXPECT_EQ(n->i32, 7);
  EXPECT_TRUE(n->flag);
  EXPECT_EQ(n->d, 0.5);
  // Here the rect string is a separate object reached by reference, while our own archives keep it
  // inline, so the decoder has to accept both forms.
  EXPECT_EQ(n->rect, makeRect(1, 2, 3, 4));
  // "from python" is object 3, used both as the node's name and as the first list element.
  EXPECT_EQ(n->payload, Value(dict({{"list", array({"from python", 12})}})));
  EXPECT_FALSE(n->peer);
  EXPECT_EQ(n->matrix[0], 0.0);
}

namespace {
// Notes each class name it is asked about, joined to the last entry of the hierarchy, and replies
// with whatever the test put in answer.
struct Recorder : KeyedUnarchiverDelegate {
  std::vector<std::string> asked;
  std::string answer;
  std::string cannotDecodeObjectOfClassName(KeyedUnarchiver&, const std::string& name,
                                            const std::vector<std::string>& classes) override {
    asked.push_back(name + "<" + classes.back());
    return answer;
  }
};

// An archive whose root array holds one TestNode renamed to another class.
Data archiveWithRenamedClass(const std::string& newName) {
  auto n = makeNode("x");
  KeyedArchiver ar;
  ar.setClassName(newName, "TestNode");
  ar.encodeObject(Value(array({Value(n), "kept"})), "root");
  return ar.encodedData();
}
}  // namespace

TEST(KeyedArchive, UnknownClassDecodesAsNullAndIsReported) {
  Data data = archiveWithRenamedClass("GoneAdjustment");
  std::vector<std::string> log;
  // The sink captures log by reference, so it must be removed before this test returns.
  setLogSink([&](const std::string& l) { log.push_back(l); });
  Recorder rec;
  KeyedUnarchiver u(data);
  u.setDelegate(&rec);
  Value v = u.decodeRootObject();
  setLogSink(nullptr);
  // Only the unknown element turns to null. The array keeps its length and the string next to it.
  ASSERT_TRUE(v.isArray());
  EXPECT_TRUE(v.at(0).isNull());
  EXPECT_EQ(v.at(1).stringValue(), "kept");
  EXPECT_EQ(u.unknownClassNames(), std::vector<std::string>{"GoneAdjustment"});
  // One unknown class leads to one question to the delegate and one log line.
  ASSERT_EQ(rec.asked.size(), 1u);
  EXPECT_EQ(rec.asked[0], "GoneAdjustment<NSObject");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("GoneAdjustment"), std::string::npos);

  // The delegate may name a registered substitute.
  Recorder sub;
  sub.answer = "TestNode";
  // An empty sink swallows messages the test expects, keeping them out of the test output.
  setLogSink([](const std::string&) {});
  Value v2 = KeyedUnarchiver::unarchiveObjectWithData(data, nullptr, &sub);
  setLogSink(nullptr);
  ASSERT_TRUE(v2.at(0).objectAs<Node>());
  EXPECT_EQ(v2.at(0).objectAs<Node>()->name, "x");
}

TEST(KeyedArchive, ClassesOutsideTheAllowListDecodeAsNull) {
  auto n = makeNode("outer");
  n->peer = makeNode("inner");
  Data data = *KeyedArchiver::archivedDataWithRootObject(Value(array({Value(n)})));
  setLogSink([](const std::string&) {});
  {
    KeyedUnarchiver u(data);
    u.setRequiresSecureCoding(true);
    u.setAllowedClasses({"SomethingElse"});
    Value v = u.decodeRootObject();
    EXPECT_TRUE(v.isArray());  // containers and plain values are always allowed
    EXPECT_TRUE(v.at(0).isNull());
    // The archive holds two TestNode objects, the outer one and its peer, yet the name is reported
    // once.
    EXPECT_EQ(u.refusedClassNames(), std::vector<std::string>{"TestNode"});
  }
  Error e;
  Value ok = KeyedUnarchiver::unarchivedObjectOfClasses({"TestNode"}, data, &e);
  setLogSink(nullptr);
  ASSERT_TRUE(ok.at(0).objectAs<Node>()) << e.description();
  EXPECT_EQ(ok.at(0).objectAs<Node>()->peer->name, "inner");
}

TEST(SequentialArchive, KeyedOnlyClassesRefuseAndOthersRoundTrip) {
  Error e;
  // The check at the top of Node's encoder throws, and the archiver turns that into an empty
  // result with the reason in e.
  EXPECT_FALSE(Archiver::archivedDataWithRootObject(Value(makeNode("x")), &e));
  EXPECT_NE(e.localizedDescription().find("only supports keyed coding"), std::string::npos) << e.description();

  auto p = std::make_shared<Plain>();
  p->n = -5;
  p->v = everyKind();
  // The same object is listed twice, to prove that the sequential format also keeps identity and
  // does not write two copies.
  auto data = Archiver::archivedDataWithRootObject(Value(array({Value(p), Value(p)})), &e);
  ASSERT_TRUE(data) << e.description();
  Value back = Unarchiver::unarchiveObjectWithData(*data, &e);
  ASSERT_TRUE(back.isArray()) << e.description();
  auto q = back.at(0).objectAs<Plain>();
  ASSERT_TRUE(q);
  EXPECT_EQ(q, back.at(1).objectAs<Plain>());
  EXPECT_EQ(q->n, -5);
  EXPECT_EQ(q->v, everyKind());
  // A keyed archive is not a sequential one, and the reverse.
  EXPECT_TRUE(Unarchiver::unarchiveObjectWithData(*KeyedArchiver::archivedDataWithRootObject(Value(1)), &e).isNull());
  EXPECT_TRUE(e);
}

namespace {
// Builds an archive around a hand-written object table. By default the root is object 1, so
// callers put "$null" at index 0 and the object under test right after it.
Data archiveFrom(const Value& objects, const Value& top = Value(dict({{"root", dict({{"CF$UID", 1}})}}))) {
  Value a(dict({{"$archiver", "NSKeyedArchiver"}, {"$version", 100000}, {"$top", top}, {"$objects", objects}}));
  return *PropertyListSerialization::dataWithPropertyList(a, PropertyListFormat::Binary);
}
// A reference in the dictionary form that the layout test also reads.
Value uid(int n) { return Value(dict({{"CF$UID", n}})); }
Value arrayClass() { return Value(dict({{"$classname", "NSArray"}, {"$classes", array({"NSArray", "NSObject"})}})); }
}  // namespace

namespace {
// An archive of one date whose NS.time is the given number.
Data dateArchive(double t) {
  return archiveFrom(Value(array({"$null", dict({{"$class", uid(2)}, {"NS.time", t}}),
                                  dict({{"$classname", "NSDate"}, {"$classes", array({"NSDate", "NSObject"})}})})));
}
}  // namespace

TEST(KeyedArchive, HostileArchivesAreErrors) {
  // Each case breaks one rule: reference 99 in a table of two, an array listing itself, one key
  // with no matching object, or a time outside the valid date range. The name identifies the case
  // when an expectation fails.
  struct Case {
    const char* name;
    Data data;
  } cases[] = {
      {"not a plist", Data{1, 2, 3}},
      {"no objects", archiveFrom(Value(7))},
      {"uid out of range", archiveFrom(Value(array({"$null", dict({{"$class", uid(99)}})})))},
      {"array containing itself",
       archiveFrom(Value(array({"$null", dict({{"$class", uid(2)}, {"NS.objects", array({uid(1)})}}), arrayClass()})))},
      {"class without name", archiveFrom(Value(array({"$null", dict({{"$class", uid(2)}}), dict({})})))},
      {"object without class", archiveFrom(Value(array({"$null", dict({{"x", 1}})})))},
      {"keys and objects differ",
       archiveFrom(Value(array({"$null",
                                dict({{"$class", uid(2)}, {"NS.keys", array({uid(3)})}, {"NS.objects", array({})}}),
                                dict({{"$classname", "NSDictionary"}, {"$classes", array({"NSDictionary"})}}), "k"})))},
      {"date NaN", dateArchive(std::nan(""))},
      {"date 1e300", dateArchive(1e300)},
      {"date -1e300", dateArchive(-1e300)},
  };
  for (auto& c : cases) {
    Error e;
    Value v = KeyedUnarchiver::unarchiveObjectWithData(c.data, &e);
    // Both results matter: no partly decoded value may come back, and the failure must be reported
    // through e.
    EXPECT_TRUE(v.isNull()) << c.name;
    EXPECT_TRUE(e) << c.name;
  }
  // Typed decodes of the wrong kind or out of range throw.
  Value objs(array({"$null", dict({{"$class", uid(2)}, {"s", "text"}, {"big", std::int64_t(1) << 40}}),
                    dict({{"$classname", "TestProbe"}, {"$classes", array({"TestProbe"})}})}));
  // The values sit directly under "$top", so the typed decoders can read them without decoding a
  // root object first.
  KeyedUnarchiver u(archiveFrom(objs, Value(dict({{"s", "text"}, {"big", std::int64_t(1) << 40},
                                                  {"huge", std::numeric_limits<std::uint64_t>::max()}}))));
  EXPECT_THROW(u.decodeInt64ForKey("huge"), ArchiveError);  // 2^64 - 1 is no signed 64-bit value
  EXPECT_THROW(u.decodeInt32ForKey("s"), ArchiveError);
  // 2^40 fits in 64 bits but not in 32, so the narrow decoder must refuse it rather than truncate,
  // while the 64-bit one on the next line accepts it.
  EXPECT_THROW(u.decodeInt32ForKey("big"), ArchiveError);
  EXPECT_EQ(u.decodeInt64ForKey("big"), std::int64_t(1) << 40);
  EXPECT_THROW(u.decodeBytesForKey("s"), ArchiveError);
  // An absent key is not an error. It reads as 0, and containsValueForKey is the way to tell it
  // from a stored zero.
  EXPECT_EQ(u.decodeInt32ForKey("absent"), 0);
  EXPECT_FALSE(u.containsValueForKey("absent"));
}

TEST(KeyedArchive, SharedContainersCannotExpandWithoutBound) {
  // Each level is an array referencing the next level twenty times: 20^12 elements if expanded.
  Array objs{Value("$null"), arrayClass()};
  const int levels = 12;
  for (int i = 0; i < levels; ++i) {
    Array refs;
    // Level i is stored at index i + 2 and refers to i + 3. The first level is therefore object 2,
    // and the last refers to index 14, the integer appended after the loop.
    for (int k = 0; k < 20; ++k) refs.push_back(uid(i + 3));
    objs.push_back(Value(dict({{"$class", uid(1)}, {"NS.objects", Value(refs)}})));
  }
  objs.push_back(Value(1));
  Error e;
  // The table has only 240 references, so neither its size nor its depth of twelve gives the
  // problem away. The decoder has to count what it expands and stop with an error that mentions a
  // limit.
  Value v = KeyedUnarchiver::unarchiveObjectWithData(
      archiveFrom(Value(objs), Value(dict({{"root", uid(2)}}))), &e);
  EXPECT_TRUE(v.isNull());
  EXPECT_NE(e.localizedDescription().find("limit"), std::string::npos) << e.description();
}

TEST(KeyedArchive, FuzzSeedsAreArchivesOfTheirKind) {
  // The environment variable points at the source tree, and a fixed path is used when it is unset.
  const char* src = std::getenv("DORVIX_SOURCE_DIR");
  std::string dir = std::string(src ? src : "/work/main") + "/platform/foundation/test/corpus/";
  for (const char* name : {"keyed.archive", "keyed-xml.archive"}) {
    setLogSink([](const std::string&) {});
    Error e;
    auto data = readFile(dir + name, &e);
    ASSERT_TRUE(data) << e.description();
    KeyedUnarchiver u(*data);
    Value root = u.decodeRootObject();
    setLogSink(nullptr);
    EXPECT_TRUE(root.isNull());  // FuzzNode is registered only inside the fuzzer
    // Finding this name shows that the seed was parsed as far as the class lookup. A damaged file
    // would also give a null root, but with no class recorded.
    EXPECT_EQ(u.unknownClassNames(), std::vector<std::string>{"FuzzNode"}) << name;
  }
}

TEST(KeyedArchive, LongChainsWithinTheDepthLimitRoundTripAndDeeperOnesFail) {
  // Builds n nodes in a row. Only the head is filled by makeNode, the rest are bare, so depth
  // grows by the links and not by the payloads.
  auto chain = [](int n) {
    auto head = makeNode("0");
    auto cur = head;
    for (int i = 1; i < n; ++i) {
      cur->peer = std::make_shared<Node>();
      cur = cur->peer;
    }
    return head;
  };
  // Each node is one level below the one that references it; the head's payload adds a few.
  auto ok = chain(kMaxArchiveDepth - 10);
  Error e;
  auto data = KeyedArchiver::archivedDataWithRootObject(Value(ok), &e);
  ASSERT_TRUE(data) << e.description();
  auto back = KeyedUnarchiver::unarchiveObjectWithData(*data, &e).objectAs<Node>();
  ASSERT_TRUE(back) << e.description();
  int n = 0;
  // Counting along the links shows that the tail was not cut off silently near the limit.
  for (auto p = back; p; p = p->peer) ++n;
  EXPECT_EQ(n, kMaxArchiveDepth - 10);
  // Here the limit is enforced while writing, so a graph that is too deep never becomes an
  // archive.
  EXPECT_FALSE(KeyedArchiver::archivedDataWithRootObject(Value(chain(kMaxArchiveDepth + 1)), &e));
  // Unlink iteratively so destruction does not recurse a thousand levels.
  for (auto p : {ok, back})
    while (p) p = std::exchange(p->peer, nullptr);
}

TEST(KeyedArchive, MembersOfAnAllowedObjectDecodeWithoutBeingNamedAgain) {
  // Root (TestNode) holds a TestPlain in its payload; decoded plainly (decodeObjectForKey).
  auto n = makeNode("outer");
  auto p = std::make_shared<Plain>();
  p->n = 4;
  n->payload = Value(p);
  Data data = *KeyedArchiver::archivedDataWithRootObject(Value(n));
  setLogSink([](const std::string&) {});
  Error e;
  // The same bytes are decoded three times: with TestNode alone, with both classes, and with no
  // list. Refusing the payload does not fail the root, which still comes back as a node.
  auto secure = KeyedUnarchiver::unarchivedObjectOfClasses({"TestNode"}, data, &e).objectAs<Node>();
  ASSERT_TRUE(secure);
  EXPECT_TRUE(secure->payload.isNull());  // TestPlain was never allowed
  auto both = KeyedUnarchiver::unarchivedObjectOfClasses({"TestNode", "TestPlain"}, data, &e).objectAs<Node>();
  auto open = KeyedUnarchiver::unarchiveObjectWithData(data, &e).objectAs<Node>();
  setLogSink(nullptr);
  ASSERT_TRUE(both && open);
  // Getting 4 back also shows that Plain's positional values are found inside its own object in a
  // keyed archive.
  EXPECT_EQ(both->payload.objectAs<Plain>()->n, 4);
  EXPECT_EQ(open->payload.objectAs<Plain>()->n, 4);
}
