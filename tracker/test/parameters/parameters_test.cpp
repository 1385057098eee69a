// Parameters, parameter sets and the clip description: text lines, variants, snapshots.
#include <climits>
#include <stdexcept>
#include <typeinfo>

#include <gtest/gtest.h>

#include <QStringList>

#include "parameters/ParameterSet.h"
#include "parameters/ZR_BaseClipInfo.h"

namespace {

using Prm::ProjectFileVersion;

// The stream writes into a local string, so the result is the exact text, closing newline
// included. Callers that feed it back to read() trim it first.
QString written(const Prm::BasicParameter& p, const QString& prefix = QString(), bool qualified = true)
{
    QString text;
    QTextStream s(&text);
    p.write(s, prefix, qualified);
    return text;
}

// SkipEmptyParts drops the empty piece after the last newline, so the size of the list equals the
// number of lines written and a set that writes nothing gives an empty list.
QStringList lines(const Prm::ParameterSet& set, const QString& prefix = QString(), bool qualified = true)
{
    QString text;
    QTextStream s(&text);
    set.write(s, prefix, qualified);
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

TEST(Parameter, ValueLinesAreTakenOnlyUnderTheirName)
{
    int value = 1920;
    // The parameter works on the caller's variable through a pointer. The tests can therefore
    // change the variable directly and see it in the next write, or read a line and look at the
    // variable.
    Prm::VirtualParameter<int> p("FrameWidth", &value);
    EXPECT_EQ(written(p, "Core."), "Core.FrameWidth.value=1920\n");
    EXPECT_EQ(written(p, "", false), "value=1920\n");

    const ProjectFileVersion v;
    // A line is taken once the name is followed by a dot and "value" in either case. Characters
    // between that word and the equals sign are tolerated, so "values=8" stores 8. Numbers are
    // read leniently: a prefix selects the base (0x10 is 16, 010 is 8), parsing stops at the first
    // bad character (12abc is 12), and text without a number stores 0 instead of being refused.
    const struct {
        const char* line;
        bool taken;
        int result;
    } cases[] = {
        {"FrameWidth", false, 1920},         {"FrameWidthX.value=3", false, 1920}, {"FrameWidth:value=3", false, 1920},
        {"FrameWidth.other=3", false, 1920}, {"FrameWidth.VALUE=7", true, 7},      {"FrameWidth.values=8", true, 8},
        {"FrameWidth.value=", true, 0},      {"FrameWidth.value=0x10", true, 16},  {"FrameWidth.value=010", true, 8},
        {"FrameWidth.value=12abc", true, 12}, {"FrameWidth.value=junk", true, 0},  {"FrameWidth.value", true, 0},
    };
    for (const auto& c : cases) {
        // Reset for each row, so that a refused line has to show 1920 and not the result of the
        // row before.
        value = 1920;
        EXPECT_EQ(p.read(c.line, v), c.taken) << c.line;
        EXPECT_EQ(value, c.result) << c.line;
    }
}

TEST(Parameter, KindsRoundTripThroughTheirLine)
{
    QString text = "x";
    Prm::VirtualParameter<QString> t("T", &text);
    const ProjectFileVersion v;
    // Only the first equals sign separates key from value; later ones belong to the text.
    ASSERT_TRUE(t.read("T.value=a=b", v));
    EXPECT_EQ(text, "a=b");
    ASSERT_TRUE(t.read("T.value=\"quoted\"", v));
    EXPECT_EQ(text, "quoted");
    // Quotes are removed only as a pair, so a lone opening quote stays part of the text.
    ASSERT_TRUE(t.read("T.value=\"open", v));
    EXPECT_EQ(text, "\"open");
    // A text with line breaks stays on its line and comes back whole.
    text = "two\nlines \\ and\r";
    // The single newline is the line's own terminator, so breaks inside the text must be written
    // in escaped form. The final \r is a deliberate case: raw at the end of the line it would be
    // lost to trimmed() below.
    const QString line = written(t);
    EXPECT_EQ(line.count('\n'), 1);
    text.clear();
    ASSERT_TRUE(t.read(line.trimmed(), v));
    EXPECT_EQ(text, "two\nlines \\ and\r");

    unsigned char c = 0;
    Prm::VirtualParameter<unsigned char> pc("C", &c);
    // This plain parameter narrows without a range check: 300 - 256 = 44. The clip description
    // refuses the same number for DisplayRed.
    pc.read("C.value=300", v);
    EXPECT_EQ(c, 44);

    // One third has no finite decimal form, and the comparison is exact, so the writer must emit
    // enough digits to rebuild the same double. The 25 below shows that this doesn't pad short
    // values with extra digits.
    double third = 1.0 / 3.0, back = 0;
    Prm::VirtualParameter<double> pd("D", &third), pb("D", &back);
    pb.read(written(pd).trimmed(), v);
    EXPECT_EQ(back, third);  // no digits lost
    double rate = 25;
    EXPECT_EQ(written(Prm::VirtualParameter<double>("R", &rate)), "R.value=25\n");
    float ntsc = 30000.0f / 1001.0f, ntscBack = 0;
    Prm::VirtualParameter<float> pf("F", &ntsc), pfb("F", &ntscBack);
    pfb.read(written(pf).trimmed(), v);
    EXPECT_EQ(ntscBack, ntsc);

    bool b = false;
    Prm::VirtualParameter<bool> pbool("B", &b);
    // A nonzero number reads as true, and the write normalises it: 5 comes back as 1.
    pbool.read("B.value=5", v);
    EXPECT_TRUE(b);
    EXPECT_EQ(written(pbool), "B.value=1\n");
    ZR_INTERLACE_MODE mode{};
    Prm::VirtualParameter<ZR_INTERLACE_MODE> pm("M", &mode);
    pm.read("M.value=2", v);
    EXPECT_EQ(int(mode), 2);
    // The variant carries the enum's own metatype, not int, so code that switches on userType()
    // can tell the two apart. The registered names are compared with their namespace because
    // lookups by name need the full spelling.
    EXPECT_EQ(pm.toVariant().userType(), qMetaTypeId<ZR_INTERLACE_MODE>());
    EXPECT_STREQ(QMetaType::typeName(qMetaTypeId<ZR_INTERLACE_MODE>()), "ZR_INTERLACE_MODE");
    EXPECT_STREQ(QMetaType::typeName(qMetaTypeId<Prm::ProxyScale::Enum>()), "Prm::ProxyScale::Enum");
}

TEST(Parameter, VariantsSignalsAndSnapshots)
{
    int value = 0;
    Prm::VirtualParameter<int> p("N", &value);
    int signals_ = 0;
    QObject::connect(&p, &Prm::BasicParameter::valueChanged, [&] { ++signals_; });
    p.setValue(4);
    // Storing an equal value still signals: two calls give two signals, with no comparison against
    // the old value.
    p.setValue(4);
    EXPECT_EQ(signals_, 2);
    EXPECT_EQ(p.toVariant().userType(), int(QMetaType::Int));
    p.fromVariant(QVariant(QStringLiteral("12")));
    EXPECT_EQ(value, 12);
    // A variant that yields no integer overwrites the member with 0; the 12 from the line before
    // isn't kept.
    p.fromVariant(QVariant::fromValue(QStringList{"x"}));
    EXPECT_EQ(value, 0);

    value = 7;
    // The snapshot holds a copy of the value, not the pointer, so the 9 written afterwards doesn't
    // reach it.
    const Vnt::MementoPtr snapshot = p.createMemento();
    value = 9;
    p.restoreMemento(snapshot);
    EXPECT_EQ(value, 7);
    EXPECT_FALSE(p.isRestoringMemento());
    double d = 1.5;
    Prm::VirtualParameter<double> other("N", &d);
    // Both parameters are called "N", so the refusal comes from the value type and not from the
    // name. The throw happens before d is touched, and the restoring flag must be down again even
    // on this path.
    EXPECT_THROW(other.restoreMemento(snapshot), std::bad_cast);
    EXPECT_EQ(d, 1.5);
    EXPECT_FALSE(other.isRestoringMemento());
}

TEST(Parameter, MovedParameterForwardsToItsTarget)
{
    Prm::MovedParameter moved("OldName");
    const ProjectFileVersion v;
    // The name has to end at the dot, so a longer name that merely starts with it isn't taken.
    EXPECT_FALSE(moved.read("OldNameX.value=5", v));
    EXPECT_TRUE(moved.read("OldName.value=5", v));
    // With no target yet, the part after the name is kept as text. Nothing is written for the old
    // name, so it disappears the next time the set is saved.
    EXPECT_EQ(moved.streamedText(), "value=5");
    EXPECT_EQ(written(moved), "");
    int target = 0;
    Prm::VirtualParameter<int> newParameter("NewName", &target);
    // Once the target is set, a read under the old name lands in the new parameter's variable, and
    // toVariant() answers from there too.
    moved.target = &newParameter;
    EXPECT_TRUE(moved.read("OldName.value=6", v));
    EXPECT_EQ(target, 6);
    EXPECT_EQ(moved.toVariant().toInt(), 6);
}

// Global because a Qt message handler is a plain function pointer and can't carry a capture.
QString g_warning;
void captureWarning(QtMsgType, const QMessageLogContext&, const QString& message)
{
    g_warning = message;
}

TEST(Parameter, MovedParameterWithoutTargetWarnsOnlyAboutTakenText)
{
    // The handler is process-wide, so the previous one is kept and put back before the last check.
    // The warning comes from the destructor, which is why each object lives in an inner block that
    // closes while the capture is still installed.
    const QtMessageHandler previous = qInstallMessageHandler(captureWarning);
    g_warning.clear();
    { Prm::MovedParameter quiet("Old"); }
    EXPECT_TRUE(g_warning.isEmpty());
    {
        Prm::MovedParameter moved("OldName");
        moved.read("OldName.value=5", ProjectFileVersion());
    }
    qInstallMessageHandler(previous);
    EXPECT_EQ(g_warning, "MovedParameter[ \"OldName\" ]: streamed in \"value=5\" but never given target parameter");
}

TEST(Parameter, ContextDefaultsAndOrder)
{
    const Prm::Context c;
    EXPECT_EQ(c.time, 0.0);
    EXPECT_EQ(c.view, 0);
    EXPECT_EQ(int(c.proxyScale), 3);
    EXPECT_STREQ(QMetaType::typeName(qMetaTypeId<Prm::Context>()), "Prm::Context");
    EXPECT_NE(QMetaType::type("Prm::Context"), int(QMetaType::UnknownType));  // registered at load
    // The three contexts as (time, view) are c (0, 0), later (1, 0) and otherView (0, 2). View
    // counts only when the times are equal, so the order is c, otherView, later.
    Prm::Context later = c, otherView = c;
    later.time = 1;
    otherView.view = 2;
    EXPECT_TRUE(c < later);
    EXPECT_TRUE(otherView < later);  // time decides first
    EXPECT_TRUE(c < otherView);
}

TEST(ParameterSet, WritesPrefixedLinesAndReadsThemThroughAParent)
{
    Prm::ParameterSet core("Core");
    int width = 1920, height = 1080;
    core.addOwnedParameter("FrameWidth", &width);
    core.addOwnedParameter("FrameHeight", &height);
    // The name line comes first, then the parameters in the order they were added. An outer prefix
    // goes in front of the set's own, as the next check shows.
    EXPECT_EQ(lines(core), (QStringList{"Core.name=\"Core\"", "Core.FrameWidth.value=1920", "Core.FrameHeight.value=1080"}));
    EXPECT_EQ(lines(core, "P.").first(), "P.Core.name=\"Core\"");

    const ProjectFileVersion v;
    EXPECT_FALSE(core.read("Core.FrameWidth.value=5", v));  // a set never strips its own prefix
    EXPECT_TRUE(core.read("FrameWidth.value=5", v));
    EXPECT_EQ(width, 5);

    // The parent strips "Core." and hands the rest to the child. The child is a local declared
    // before the parent, so it outlives the parent that refers to it.
    Prm::ParameterSet parent("");
    parent.addChildSet(&core);
    // Reverse order still finds every line.
    width = 1920;
    // The text is taken before both variables are zeroed, so 1920 and 1080 can only come back
    // through the parent's read.
    QStringList block = lines(core);
    width = height = 0;
    for (auto it = block.rbegin(); it != block.rend(); ++it) EXPECT_TRUE(parent.read(*it, v)) << it->toStdString();
    EXPECT_EQ(width, 1920);
    EXPECT_EQ(height, 1080);
    EXPECT_FALSE(parent.read("Core.Unknown.value=1", v));  // taken by the child, refused by it
    // An empty line counts as taken, but a name without a value, or with an empty one, is refused.
    // Only the outer quotes of a name are stripped, so an inner quote survives.
    EXPECT_TRUE(parent.read("", v));
    EXPECT_FALSE(parent.read("name", v));
    EXPECT_FALSE(core.read("name=\"\"", v));
    EXPECT_TRUE(core.read("name=\"Re\"named\"", v));
    EXPECT_EQ(core.name(), "Re\"named");

    Prm::ParameterSet lens("x");
    // The space, the dot and the apostrophe each become an underscore. A dot left in the prefix
    // would look like the separator between set and parameter.
    lens.setPrefix("Lens v.2's");
    EXPECT_EQ(lens.prefix(), "Lens_v_2_s");
    Prm::ParameterSet nameless("");
    EXPECT_TRUE(lines(nameless).isEmpty());
}

TEST(ParameterSet, SnapshotsRestoreEveryMemberAndRefuseNewOnes)
{
    Prm::ParameterSet set("S");
    int a = 1;
    QString t = "t";
    set.addOwnedParameter("A", &a);
    set.addOwnedParameter("T", &t);
    const Vnt::MementoPtr snapshot = set.createMemento();
    a = 2;
    t = "u";
    set.setName("Other");
    set.restoreMemento(snapshot);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(t, "t");
    EXPECT_EQ(set.name(), "S");

    double late = 0;
    // This parameter joins after the snapshot was taken, so the snapshot has no value for it and
    // the restore fails with logic_error. A snapshot of a wholly different kind, as at the end of
    // this test, gives bad_cast instead.
    set.addOwnedParameter("Late", &late);
    try {
        set.restoreMemento(snapshot);
        ADD_FAILURE();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Failed to restore object state");
    }
    int value = 0;
    Prm::VirtualParameter<int> p("p", &value);
    EXPECT_THROW(set.restoreMemento(p.createMemento()), std::bad_cast);
}

TEST(ClipDescription, TextLinesRoundTrip)
{
    ZR_BaseClipInfo original;
    original.FrameWidth = 1920;
    original.FrameHeight = 1080;
    original.FrameRate = 30000.0f / 1001.0f;
    original.CropTop = 4;
    original.eInterlaceMode = ZR_INTERLACE_MODE(2);
    // Quotes and a line break in one text exercise both kinds of special character. A raw break
    // would also split the line and upset the count below.
    original.Film.FilmType = "35mm \"full\"\naperture";
    original.Film.FilmBackWidth = 24.89;
    original.Film.Anamorphic = true;
    original.PixelAspectRatio = 4.0 / 3.0;
    original.ProxyScale = Prm::ProxyScale::Enum(3);
    original.DisplayRed = 255;
    original.ViewZoom = 0.125f;

    const QStringList block = lines(original);
    // An assertion that stops the test, because the checks below index into the list. The 30 lines
    // are the name line and 29 others.
    ASSERT_EQ(block.size(), 30);
    EXPECT_EQ(block[0], "Core.name=\"Core\"");
    EXPECT_EQ(block[1], "Core.FrameWidth.value=1920");
    EXPECT_EQ(block[24], "Core.DisplayRed.value=255");
    for (const QString& l : block)
        for (const char* retired : {"ClipLength", "ClipModeBefore", "ClipModeAfter", "SplitViews"})
            EXPECT_FALSE(l.contains(retired));

    ZR_BaseClipInfo copy(ZR_BaseClipInfo{});  // all zero
    const ProjectFileVersion v;
    // A set doesn't accept its own prefix, so "Core." is cut off here as a parent would do.
    for (const QString& l : block) EXPECT_TRUE(copy.read(l.mid(QStringLiteral("Core.").size()), v)) << l.toStdString();
    EXPECT_EQ(lines(copy), block);
    EXPECT_EQ(copy.frameSize(), (std::pair<int, int>(1920, 1080)));
    EXPECT_EQ(copy.Film.FilmType, original.Film.FilmType);
    EXPECT_EQ(copy.PixelAspectRatio, original.PixelAspectRatio);

    // The retired name is still accepted on reading, so a description that contains it loads,
    // although the name is no longer written.
    EXPECT_TRUE(copy.read("ClipLength.value=100", v));
    EXPECT_EQ(copy.ClipLengthPlaceholder->streamedText(), "value=100");
    copy.ClipLengthPlaceholder->target = copy.ownedParameters()[4];  // quiet its destruction warning
}

TEST(ClipDescription, CopiesAreIndependentAndSnapshotsRestoreAllValues)
{
    ZR_BaseClipInfo a;
    a.FrameWidth = 1920;
    a.FrameHeight = 1080;
    ZR_BaseClipInfo b(a);
    EXPECT_EQ(b.frameSize(), a.frameSize());
    b.FrameWidth = 720;
    EXPECT_EQ(a.FrameWidth, 1920);
    // Index 4 is FrameWidth, because the four retired names come before it and write no line. A
    // copy whose parameters still pointed into a would answer 1920 here, so 720 shows they are
    // bound to b's own members.
    EXPECT_EQ(b.ownedParameters()[4]->toVariant().toInt(), 720);

    const Vnt::MementoPtr snapshot = b.createMemento();
    const QStringList before = lines(b);
    b.FrameWidth = 1;
    b.Film.FilmType = "changed";
    b.ViewOriginX = 9;
    b.restoreMemento(snapshot);
    EXPECT_EQ(lines(b), before);
}

// A stored description is read strictly: each hostile value is refused (the line is not taken) and
// the member keeps what it held; well-formed values in every base the writer's reader knows still read.
TEST(ClipDescription, HostileValuesAreRefusedAndLeaveTheMemberAlone)
{
    // The members under test get distinct nonzero values, so a refused line that reset or partly
    // stored something would show up in the text comparison after the loop.
    ZR_BaseClipInfo clip;
    clip.FrameWidth = 7;
    clip.FrameRate = 25.0f;
    clip.Film.FilmBackWidth = 24.89;
    clip.CropTop = 3;
    clip.DisplayRed = 9;
    clip.eInterlaceMode = ZR_INTERLACE_MODE(1);
    clip.ProxyScale = Prm::ProxyScale::Enum(2);
    clip.FirstFrameOffset = -4;
    const QStringList before = lines(clip);
    const ProjectFileVersion v;
    // The cases sit just past a limit or mix in stray characters. 1e39 exceeds a float and 1e400 a
    // double; 4294967297 is 2^32 + 1 and would wrap to 1; 08 has a digit that octal lacks. Unlike
    // the plain parameter above, 12abc and an empty value are refused here.
    for (const char* line : {
             "FrameRate.value=nan", "FrameRate.value=inf", "FrameRate.value=-inf", "FrameRate.value=1e39",
             "FilmBackWidth.value=NaN", "FilmBackWidth.value=1e400", "FilmBackWidth.value=2.5mm",
             "FrameWidth.value=4294967297", "FrameWidth.value=2147483648", "FrameWidth.value=-2147483649",
             "FrameWidth.value=0x100000000", "FrameWidth.value=12abc", "FrameWidth.value=", "FrameWidth.value=0x",
             "FrameWidth.value=08", "FrameWidth.value=1.5", "CropTop.value=-1", "CropTop.value=4294967296",
             "DisplayRed.value=300", "DisplayRed.value=-1", "FirstFrameOffset.value=1 2",
             "eInterlaceMode.value=3", "eInterlaceMode.value=-1", "ProxyScale.value=4", "ProxyScale.value=99999999999",
             "Anamorphic.value=1x"})
        EXPECT_FALSE(clip.read(line, v)) << line;
    EXPECT_EQ(lines(clip), before);

    // INT_MIN is accepted while the number one below it is refused above. Spaces around a number
    // are allowed, though not between digits.
    const struct {
        const char* line;
        int frameWidth;
    } good[] = {{"FrameWidth.value=0x10", 16}, {"FrameWidth.value=010", 8}, {"FrameWidth.value=0b101", 5},
                {"FrameWidth.value=-2147483648", INT_MIN}, {"FrameWidth.value= 1920 ", 1920}};
    for (const auto& g : good) {
        EXPECT_TRUE(clip.read(g.line, v)) << g.line;
        EXPECT_EQ(clip.FrameWidth, g.frameWidth) << g.line;
    }
    // Just under the largest float, about 3.4028235e38. The next three lines take the highest
    // accepted values, one below the refused 3 and 4 for the enums, and 255 for the byte.
    EXPECT_TRUE(clip.read("FrameRate.value=3.40282e+38", v));
    EXPECT_TRUE(clip.read("eInterlaceMode.value=2", v));
    EXPECT_TRUE(clip.read("ProxyScale.value=3", v));
    EXPECT_TRUE(clip.read("DisplayRed.value=255", v));
    EXPECT_EQ(clip.DisplayRed, 255);
}

}  // namespace
