/*
 * Checks key-value coding by reading and writing dotted paths that cross objects and dictionaries.
 * A path starts at an object's valueForKey and goes on, component by component, through whatever
 * value comes back. A write ends in the setter of the nearest owning object, which is why
 * Adjustment counts its setter calls.
 */
#include <gtest/gtest.h>

#include "foundation/foundation.h"

using namespace fnd;

namespace {
class Curve : public Object, public KeyValueCoding {
 public:
  std::string title;
  std::shared_ptr<Curve> next;
  // The table is built once, on first use, and shared by all instances. `next` is given a getter
  // alone, which makes it read-only.
  static const PropertyTable<Curve>& table() {
    static const auto t = PropertyTable<Curve>()
                              .property("title", [](const Curve& c) { return Value(c.title); },
                                        [](Curve& c, const Value& v) { c.title = v.stringValue(); })
                              .property("next", [](const Curve& c) { return Value(c.next); });
    return t;
  }
  Value valueForKey(const std::string& k) const override { return table().get(*this, k); }
  bool setValueForKey(const Value& v, const std::string& k) override { return table().set(*this, k, v); }
};

// Accepts nothing but a whole dictionary under `curves`. A change deep inside can reach it only as
// a complete replacement, and `sets` counts these.
class Adjustment : public Object, public KeyValueCoding {
 public:
  Dictionary curves;
  int sets = 0;
  Value valueForKey(const std::string& k) const override { return k == "curves" ? Value(curves) : Value(); }
  bool setValueForKey(const Value& v, const std::string& k) override {
    if (k != "curves" || !v.isDictionary()) return false;
    curves = *v.dictionary();
    ++sets;
    return true;
  }
};
}  // namespace

TEST(KeyValueCodingTest, KeysAndPathsThroughObjectsAndDictionaries) {
  auto red = std::make_shared<Curve>();
  red->title = "Red";
  red->next = std::make_shared<Curve>();
  red->next->title = "Green";
  Adjustment adj;
  adj.curves["red"] = Value(red);
  adj.curves["gamma"] = Value(dict({{"value", 2.2}}));

  EXPECT_EQ(adj.valueForKeyPath("curves.red.title").stringValue(), "Red");
  EXPECT_EQ(adj.valueForKeyPath("curves.red.next.title").stringValue(), "Green");
  // A missing step or an empty component gives null instead of an error.
  EXPECT_TRUE(adj.valueForKeyPath("curves.blue.title").isNull());
  EXPECT_TRUE(adj.valueForKeyPath("curves..red").isNull());

  // Through an object: the object's own setter.
  EXPECT_TRUE(adj.setValueForKeyPath("Rot", "curves.red.title"));
  EXPECT_EQ(red->title, "Rot");
  // The path ended in the Curve's own setter, so the owner was not written.
  EXPECT_EQ(adj.sets, 0);
  // Through a dictionary entry: copy, change, set back on the owner.
  EXPECT_TRUE(adj.setValueForKeyPath(1.8, "curves.gamma.value"));
  EXPECT_EQ(adj.sets, 1);
  EXPECT_EQ(adj.curves["gamma"]["value"].doubleValue(), 1.8);
  // Read-only and unknown keys refuse.
  EXPECT_FALSE(red->setValueForKey(Value(), "next"));
  EXPECT_FALSE(red->setValueForKey(1, "nope"));
  // Missing steps are not created on a write.
  EXPECT_FALSE(adj.setValueForKeyPath(1, "curves.missing.value"));
  EXPECT_EQ(valueForKeyPath(Value(dict({{"a", dict({{"b", 5}})}})), "a.b").intValue(), 5);
  red->next.reset();
}
