// The document archive: every node kind round-trips bit for bit and reads in plistlib; unknown
// classes, garbage and failures while archiving behave as a stored document needs.
#include <cstdio>
#include <fstream>

#include "paint_fixture.h"

using namespace painttest;

namespace {

// build() grows a document under the fixture's root, and archive() turns a dictionary of nodes
// into bytes for the tests to read back, compare or hand to another reader.
class ArchiveTest : public PaintTest {
protected:
    // A root with a keyframed layer holding an effect, a trackable layer and a plain container.
    void build() {
        // Every edit runs in its own undo step. The two keyframes give the archive a float track
        // ("mix") and a boolean one ("enabled"), which the plist test looks for by class name.
        layer = addLayer("Layer 01");
        const std::string e = "Effect", c = "Group";
        auto effect = ComQuenlarFxDBXContainer::initWithTitle<ComQuenlarFxDBXEffect>(&e);
        auto group = ComQuenlarFxDBXContainer::initWithTitle<ComQuenlarFxDBXContainer>(&c);
        DBXNodeArray kids{effect, group, ComQuenlarFxDBXLayer::getNewDefaultLayerWithNumber(root->newLayerNumber())};
        step([&] { layer->appendChildren(&kids); });
        step([&] { layer->setValueForKey(fnd::Value(0.25), "mix"); });
        step([&] { layer->addKeyFrameAtTime(atSample(3), "mix"); });
        step([&] { layer->addKeyFrameAtTime(atSample(9), "enabled"); });
        step([&] { layer->setValueForKey(fnd::Value(5), "blendMode"); });
        // 0.3 radians and 1/3 have no exact short decimal form, so a writer that rounded them
        // would be caught by the byte comparison.
        auto t = ComQuenlarFxHGTransform::transform();
        t->rotateByRadians(0.3);
        t->translateXBy(1.0 / 3, -7);
        step([&] { effect->setValueForKey(fnd::Value(t), "transform"); });
        // 1e-300 fits a double but becomes 0 as a float, which shows that the anchor is stored in
        // full width.
        effect->setAnchor({0.1, 1e-300});
    }
    // A refused archive is recorded as a failure and yields empty data, so the calling test goes
    // on without touching a null pointer.
    fnd::Data archive(const fnd::Dictionary& nodes) {
        auto a = ComQuenlarFxDBXArchiver::archiverWithNodes(nodes);
        EXPECT_NE(a, nullptr);
        return a ? a->archiveData() : fnd::Data{};
    }
    DBXLayerPtr layer;
};

// Archives the built tree, reads it back and checks structure and values, then archives the result
// again. Equal bytes at the end cover whatever the single checks leave out.
TEST_F(ArchiveTest, DocumentsRoundTripBitForBit) {
    build();
    const fnd::Data first = archive({{"Default", fnd::Value(root)}});
    auto u = ComQuenlarFxDBXUnarchiver::unarchiverWithData(&first);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->version(), 1);
    ASSERT_EQ(u->nodes().size(), 1u);
    auto back = u->nodes().at("Default").objectAs<ComQuenlarFxDBXRoot>();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->maxLayerNumber(), root->maxLayerNumber());
    auto l = std::dynamic_pointer_cast<ComQuenlarFxDBXLayer>(back->childAtIndex(0));
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->blendMode(), 5);
    EXPECT_EQ(l->childrenCount(), 3u);
    // The link from child to parent must point at the root just read, not at the original one,
    // which is still alive in this test.
    EXPECT_EQ(l->ownerObject(), back);
    EXPECT_EQ(l->childAtIndex(2)->className(), "ComQuenlarFxDBXTrackableLayer");
    auto effect = std::dynamic_pointer_cast<ComQuenlarFxDBXOutlineItem>(l->childAtIndex(0));
    EXPECT_TRUE(effect->transform()->isEqual(*std::dynamic_pointer_cast<ComQuenlarFxDBXOutlineItem>(layer->childAtIndex(0))->transform()));
    EXPECT_EQ(effect->anchor().y, 1e-300);
    // Writing what was read gives the same bytes; the copy writes the same too.
    EXPECT_EQ(archive({{"Default", fnd::Value(back)}}), first);
    // A copied tree has to write the same bytes as its source, so copyNode() may not drop or
    // reorder anything that is stored.
    EXPECT_EQ(archive({{"Default", fnd::Value(root->copyNode())}}), first);
}

// Checks the format from outside: Python's plistlib loads the file and a script asserts on the
// keyed archive's top level, its class names and one title. The test needs python3 on the path.
TEST_F(ArchiveTest, PlistlibReadsTheArchive) {
    build();
    const fnd::Data data = archive({{"Default", fnd::Value(root)}});
    const std::string path = testing::TempDir() + "paint-archive.plist";
    // The stream is a temporary that is destroyed at the end of this statement, so the file is
    // flushed and closed before Python opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    // The command passes through a shell inside double quotes. Each backslash before a dollar sign
    // keeps the shell from expanding names such as $objects as variables. The comparison
    // need<=names is a subset test, so further classes in the archive do no harm.
    const std::string cmd =
        "python3 -c \"import plistlib,sys; p=plistlib.load(open(sys.argv[1],'rb')); o=p['\\$objects']; "
        "top=p['\\$top']; assert p['\\$archiver']=='NSKeyedArchiver'; assert top['version']==1; "
        "names={x['\\$classname'] for x in o if isinstance(x,dict) and '\\$classname' in x}; "
        "need={'ComQuenlarFxDBXRoot','ComQuenlarFxDBXLayer','ComQuenlarFxDBXEffect','ComQuenlarFxDBXTrackableLayer',"
        "'ComQuenlarFxDBXFloatAnimation','ComQuenlarFxDBXBoolAnimation','ComQuenlarFxHGTransform'}; "
        "assert need<=names, need-names; assert 'Layer 01' in o\" " + path;
    // A failed assertion makes Python exit with a non-zero status, and so does a plist it cannot
    // parse.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::remove(path.c_str());
}

TEST_F(ArchiveTest, UnknownClassesAreDroppedAndGarbageReadsEmpty) {
    layer = addLayer("L");
    DBXNodeArray kids{TraceEffect::make("unknown to the reader"),
                      ComQuenlarFxDBXContainer::initWithTitle<ComQuenlarFxDBXEffect>(&std::as_const(layer->title()))};
    step([&] { layer->appendChildren(&kids); });
    const fnd::Data data = archive({{"Default", fnd::Value(root)}});
    auto u = ComQuenlarFxDBXUnarchiver::unarchiverWithData(&data);
    auto back = u->nodes().at("Default").objectAs<ComQuenlarFxDBXRoot>();
    ASSERT_NE(back, nullptr);
    auto l = std::dynamic_pointer_cast<ComQuenlarFxDBXLayer>(back->childAtIndex(0));
    // The unknown effect came first in the list. Once it is dropped, the known effect moves up to
    // index 0, and the log names the class that was skipped.
    ASSERT_EQ(l->childrenCount(), 1u);
    EXPECT_EQ(l->childAtIndex(0)->className(), "ComQuenlarFxDBXEffect");
    EXPECT_TRUE(dorvix::recentLogContains("TraceEffect"));

    // Arbitrary bytes, the first half of a valid archive and no bytes at all each give a usable
    // reader with version 0 and no nodes. Callers recognise unreadable data by that.
    for (const fnd::Data& junk : {fnd::Data{1, 2, 3, 4, 5}, fnd::Data(data.begin(), data.begin() + data.size() / 2), fnd::Data{}}) {
        auto g = ComQuenlarFxDBXUnarchiver::unarchiverWithData(&junk);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->version(), 0);
        EXPECT_TRUE(g->nodes().empty());
    }
    // A null data pointer, in contrast to unreadable data, gives no reader at all and a log line.
    EXPECT_EQ(ComQuenlarFxDBXUnarchiver::unarchiverWithData(nullptr), nullptr);
    EXPECT_TRUE(dorvix::recentLogContains("data = nil"));
}

TEST_F(ArchiveTest, EmptyOrFailingArchivesAreRefused) {
    // Having nothing to archive counts as a refusal: null comes back and the log says why.
    EXPECT_EQ(ComQuenlarFxDBXArchiver::archiverWithNodes({}), nullptr);
    EXPECT_TRUE(dorvix::recentLogContains("[nodes count] == 0"));
    // An object that cannot be archived: no partial archive stands in for the document.
    struct NotArchivable : fnd::Object {};
    EXPECT_EQ(ComQuenlarFxDBXArchiver::archiverWithNodes(
                  {{"Default", fnd::Value(root)}, {"other", fnd::Value(std::make_shared<NotArchivable>())}}),
              nullptr);
}

}  // namespace
