// Digest, memory texts, logger, product identity, engine exceptions and value types.
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <QDir>

#include "common/QuillonTypes.h"
#include "parameters/ZR_Exception.h"
#include "support/Hash.h"
#include "support/Logger.h"
#include "support/ProductId.h"
#include "support/SystemInfo.h"
#include "testing/temp_home.h"

namespace {

// The length is passed explicitly, so zero bytes inside the text would be hashed too.
QString sha1Of(const std::string& s)
{
    Vnt::HashSHA1 h;
    h.addData(s.data(), int64_t(s.size()));
    return Vnt::hashToHex(h);
}

// The lengths matter for padding. The 56-byte text leaves no room in its 64-byte block for the end
// marker and the 8-byte length, so it needs a second block; the 112-byte text spans two blocks
// from the start.
TEST(Digest, FipsVectors)
{
    EXPECT_EQ(sha1Of(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(sha1Of("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha1Of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(sha1Of("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
                     "mnopqrstnopqrstu"),
              "a49b2446a02c645bf419f995b67091253a04a259");
    Vnt::HashSHA1 million;
    const std::string a(1000, 'a');
    // Feeds 1000 bytes at a time. That is 15 blocks of 64 with 40 bytes left over, so partial
    // blocks must carry over correctly between calls.
    for (int i = 0; i < 1000; ++i) million.addData(a.data(), int64_t(a.size()));
    EXPECT_EQ(Vnt::hashToHex(million), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    EXPECT_EQ(million.name(), "SHA1");
}

// Two objects are equal when they were fed the same bytes, however these were split between calls.
TEST(Digest, EqualityPiecesResultsAndReset)
{
    Vnt::HashSHA1 a, b;
    EXPECT_TRUE(a == b);  // both empty
    EXPECT_FALSE(a.hasData());
    b.addData("x", 1);
    EXPECT_TRUE(a != b);
    EXPECT_TRUE(b.hasData());

    Vnt::HashSHA1 whole, pieces;
    whole.addData("hello world", 11);
    pieces.addData("hello", 5);
    pieces.addData(" world", 6);
    EXPECT_TRUE(whole == pieces);
    EXPECT_TRUE(whole.equals(pieces));

    // Once taken, the result stays until reset.
    const QByteArray first = whole.result();
    whole.addData("more", 4);
    EXPECT_EQ(whole.result(), first);
    whole.reset();
    EXPECT_FALSE(whole.hasData());
    // The digest of empty input proves that reset() drops both the old data and the kept result.
    EXPECT_EQ(Vnt::hashToHex(whole), "da39a3ee5e6b4b0d3255bfef95601890afd80709");

    Vnt::HashSHA1 copy(pieces), assigned;
    assigned = pieces;
    EXPECT_TRUE(copy == pieces);
    EXPECT_TRUE(assigned.assign(copy));
    EXPECT_EQ(Vnt::hashToHex(assigned), Vnt::hashToHex(pieces));
    // Self-assignment must leave the digest state intact.
    assigned = assigned;
    EXPECT_TRUE(assigned == pieces);
}

// The unit is a step on the scale from 0 for B to 8 for YiB, and the amount is divided by 1024
// while a larger unit remains. So 3 << 20 in KiB gives 3.0 GiB, but 2048 YiB cannot go further.
// Units outside the scale are clamped: 42 acts as 8 and -3 as 0. Zero has its own text and reports
// B whatever the unit.
TEST(SystemInfoTexts, MemoryAmounts)
{
    const struct {
        uint64_t amount;
        int unit;
        const char* value;
        const char* name;
    } cases[] = {{4096, 0, "4.0", "KiB"},      {1023, 0, "1023.0", "B"},       {1536, 0, "1.5", "KiB"},
                 {0, 5, "Not Available", "B"}, {2, 8, "2.0", "YiB"},          {2048, 8, "2048.0", "YiB"},
                 {3u << 20, 1, "3.0", "GiB"},  {7, 42, "7.0", "YiB"},         {7, -3, "7.0", "B"}};
    for (const auto& c : cases) {
        const auto t = SystemInfo::formatMemory(c.amount, c.unit);
        EXPECT_EQ(t.first, c.value) << c.amount << " " << c.unit;
        EXPECT_EQ(t.second, c.name) << c.amount << " " << c.unit;
    }
    EXPECT_EQ(qStringToStdString(QString::fromUtf8("caf\xc3\xa9")), "caf\xc3\xa9");
    // The QString holds all five characters, but the conversion ends at the embedded zero.
    EXPECT_EQ(qStringToStdString(QString::fromLatin1("ab\0cd", 5)), "ab");
    EXPECT_EQ(firstNonEmpty("", "b"), "b");
    EXPECT_EQ(firstNonEmpty("a", "b"), "a");
}

// The id is process-wide and another test may have set it already, which is why the state before
// any id is checked only conditionally.
TEST(ProductIdentity, SetOnceUnlessForced)
{
    // Before any id the table has no product; the first id sticks.
    if (Vnt::productId().isEmpty()) {
        EXPECT_EQ(Vnt::productDisplayNameWithMajorVersion(), "INVALID PRODUCT");
    }
    Vnt::setProductId(Vnt::defaultProductId(), false);
    EXPECT_EQ(Vnt::productDisplayNameWithMajorVersion(), "Vexa Core SDK 3");
    // False reports that the id was refused, and the one already set remains.
    EXPECT_FALSE(Vnt::setProductId("other", false));
    EXPECT_EQ(Vnt::productId(), "vexacore");
    // Forcing accepts even an id the product table does not know. The display name then turns
    // invalid, while logging stays enabled by default.
    EXPECT_TRUE(Vnt::setProductId("other", true));
    EXPECT_EQ(Vnt::productDisplayNameWithMajorVersion(), "INVALID PRODUCT");
    EXPECT_TRUE(Vnt::loggingEnabledByDefault());
    // Must be forced, since "other" is now in place and an unforced call would be refused. Later
    // tests rely on the real product name.
    EXPECT_TRUE(Vnt::setProductId("vexacore", true));
}

// Returns an empty string when the file cannot be opened.
std::string readFile(const QString& path)
{
    std::ifstream in(path.toStdString());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Covers the three states in turn: held in memory, written to a file, and back to memory after a
// failed write. The order matters because the logger is one shared object.
TEST(LogFile, LinesCarryStampAndPrefixAndFailureSwitchesToMemory)
{
    auto& log = Vnt::Logger::instance();
    EXPECT_EQ(Vnt::defaultLogFilePath(), QString::fromStdString(vexatest::temporaryHome() + "/state/ostrevan.log"));

    // Memory mode holds messages unchanged.
    log.setWriteToFile(false);
    log.clearHeldMessages();
    log.log("kept\n\n");
    ASSERT_EQ(log.heldMessages().size(), 1u);
    EXPECT_EQ(log.heldMessages()[0], "kept\n\n");

    const QString path = QString::fromStdString(vexatest::temporaryHome()) + "/vexa.log";
    // Starts from no file, so the exact count of three lines below cannot include older ones.
    QFile::remove(path);
    log.setLogFileName(path);
    log.setLinePrefix("[vx] ");
    log.setWriteToFile(true);
    // Trailing newlines are dropped and inner ones split the message, so this gives two lines. The
    // empty message that follows still gives one, holding only stamp and prefix.
    log.log("a\nb\n\n");
    log.log("");
    const std::string text = readFile(path);
    std::istringstream lines(text);
    std::string l1, l2, l3, extra;
    ASSERT_TRUE(std::getline(lines, l1));
    ASSERT_TRUE(std::getline(lines, l2));
    ASSERT_TRUE(std::getline(lines, l3));
    EXPECT_FALSE(std::getline(lines, extra));
    EXPECT_EQ(text.back(), '\n');
    for (const std::string& l : {l1, l2, l3}) {
        // The text begins at column 21: 15 characters of stamp, a space, and the five characters
        // of "[vx] ".
        ASSERT_GE(l.size(), 21u);
        EXPECT_EQ(l.substr(15, 6), " [vx] ") << l;  // "Mon dd hh:mm:ss " then the prefix
    }
    EXPECT_EQ(l1.substr(21), "a");
    EXPECT_EQ(l2.substr(21), "b");
    EXPECT_EQ(l3.size(), 21u);

    // A folder that does not exist: the message is lost and logging falls back to memory.
    log.setLogFileName(QString::fromStdString(vexatest::temporaryHome()) + "/missing/dir/x.log");
    // The failure is reported on stderr, so the capture has to start before the message is logged.
    testing::internal::CaptureStderr();
    log.log("lost");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unable to write to log file '"), std::string::npos);
    EXPECT_NE(err.find("Switching off error log."), std::string::npos);
    EXPECT_FALSE(log.writeToFile());
    // Cleared so that the single held message counted next can only be "later".
    log.clearHeldMessages();
    log.log("later");
    ASSERT_EQ(log.heldMessages().size(), 1u);
    EXPECT_EQ(log.heldMessages()[0], "later");
    // The logger outlives this test, so the prefix must not leak into others.
    log.setLinePrefix(QString());
}

// The description keeps a line for each field even when it is empty, and its title depends on the
// exception class. what() gives the message alone.
TEST(EngineExceptions, DescriptionTitleAndLevel)
{
    const ZR_Exception empty("", 0, "", "");
    EXPECT_EQ(empty.description(), "===> Exception happened\nFile::0:\nContext: \nMessage: \n\n");
    const ZR_OperationFailed failed("F.cpp", 108, "X", "Y");
    EXPECT_EQ(failed.description(), "===> Operation failed\nFile:F.cpp:108:\nContext: X\nMessage: Y\n\n");
    EXPECT_STREQ(failed.what(), "Y");
    EXPECT_EQ(failed.errorLevel(), 1);
    EXPECT_EQ(empty.errorLevel(), 1);
    try {
        // Caught by its standard base class to show that the message survives the copy made by the
        // throw.
        throw failed;
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Y");
    }
}

TEST(EngineValueTypes, VectorAndCheckedMatrix)
{
    Quillon::GanVector v(3, 1.5);
    EXPECT_EQ(v.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(v.at(i), 1.5);
    EXPECT_EQ(Quillon::GanVector(0, 2.0).size(), 0u);

    Quillon::GanVector a(3, 0), b(3, 0);
    a[0] = 3, a[1] = 5, a[2] = 7;
    b[0] = 1, b[1] = 1, b[2] = 2;
    // Subtraction works element by element, 7 - 2 = 5 in the last place, and must leave both
    // operands unchanged.
    const Quillon::GanVector d = a - b;
    EXPECT_EQ(d.at(0), 2);
    EXPECT_EQ(d.at(1), 4);
    EXPECT_EQ(d.at(2), 5);
    EXPECT_EQ(a.at(2), 7);
    EXPECT_EQ(b.at(2), 2);

    a = a;
    EXPECT_EQ(a.at(1), 5);
    Quillon::GanVector longer(5, 9.0);
    // Assignment takes over the size of the source, here growing from 3 to 5 elements.
    a = longer;
    EXPECT_EQ(a.size(), 5u);
    EXPECT_EQ(a.at(4), 9.0);

    Quillon::GanMatrix33 m(Gan_Matrix33{1, 2, 3, 4, 5, 6, 7, 8, 9});
    // The nine values fill the matrix row by row, so both sides are 7.
    EXPECT_EQ(Quillon::GanMatrix33::transposed(m)(0, 2), m(2, 0));
    // Row past the end, column past the end and a negative row: each index is checked separately.
    for (auto [r, c] : {std::pair{3, 0}, {0, 3}, {-1, 1}}) {
        try {
            (void)m(r, c);
            ADD_FAILURE() << r << "," << c;
        } catch (const std::range_error& e) {
            EXPECT_STREQ(e.what(), "index for GanMatrix is out of range!");
        }
    }
    // The call operator returns a reference, so writing through it changes the stored matrix.
    m(1, 1) = -5;
    EXPECT_EQ(m.toGan().yy, -5);
}

}  // namespace
