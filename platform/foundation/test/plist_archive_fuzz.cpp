// Feeds arbitrary bytes to the property-list reader and to both archive readers. Any input must
// give a value or an error: never a crash, a sanitizer report or unbounded memory.
#include <cstddef>
#include <cstdint>

#include "foundation/foundation.h"

namespace {

// A registered class whose decoder touches every typed call, so hostile member values reach them.
class FuzzNode;
std::vector<std::weak_ptr<FuzzNode>>& made() {
  static std::vector<std::weak_ptr<FuzzNode>> nodes;
  return nodes;
}

class FuzzNode : public fnd::Object {
 public:
  std::string className() const override { return "FuzzNode"; }
  std::shared_ptr<FuzzNode> child;
  void encodeWithCoder(fnd::Coder& c) const override { c.encodeObject(fnd::Value(child), "child"); }
  void initWithCoder(fnd::Coder& c) override {
    made().push_back(std::static_pointer_cast<FuzzNode>(shared_from_this()));
    if (!c.allowsKeyedCoding()) {
      int n = 0;
      c.decodeValueOfObjCType("i", &n);
      c.decodeObject();
      return;
    }
    c.containsValueForKey("b");
    c.decodeBoolForKey("b");
    c.decodeInt32ForKey("i");
    c.decodeInt64ForKey("q");
    c.decodeFloatForKey("f");
    c.decodeDoubleForKey("d");
    c.decodeBytesForKey("bytes");
    c.decodePointForKey("p");
    c.decodeRectForKey("r");
    c.decodeStringForKey("s");
    c.decodeObjectForKey("payload");
    child = c.decodeObjectOfClass<FuzzNode>("FuzzNode", "child");
    double m[9];
    c.decodeValueOfObjCType("[9d]", m);
  }
};
FND_REGISTER_CLASS(FuzzNode, "FuzzNode");

// Hostile archives make cycles between decoded nodes, also when decoding fails half-way; every
// node made for an input is unlinked afterwards so nothing leaks.
void release() {
  for (auto& w : made())
    if (auto n = w.lock()) n->child.reset();
  made().clear();
}

struct Quiet {
  Quiet() { fnd::setLogSink([](const std::string&) {}); }
} quiet;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fnd::Data bytes(data, data + size);
  fnd::Error error;
  auto plist = fnd::PropertyListSerialization::propertyListWithData(bytes, nullptr, &error);
  if (plist) {
    // What was read must write back in both formats or be refused cleanly.
    for (auto f : {fnd::PropertyListFormat::Binary, fnd::PropertyListFormat::XML}) {
      auto out = fnd::PropertyListSerialization::dataWithPropertyList(*plist, f);
      if (out) fnd::PropertyListSerialization::propertyListWithData(*out);
    }
    (void)plist->description();
  }
  {
    fnd::Value keyed = fnd::KeyedUnarchiver::unarchiveObjectWithData(bytes, &error);
    fnd::Value secure = fnd::KeyedUnarchiver::unarchivedObjectOfClasses({"FuzzNode"}, bytes, &error);
    fnd::Value sequential = fnd::Unarchiver::unarchiveObjectWithData(bytes, &error);
    (void)keyed.description();
  }
  release();
  return 0;
}
