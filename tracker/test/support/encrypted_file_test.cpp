// The enciphered file format, checked both ways against the OpenSSL command line.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/EncryptedFile.h"
#include "support/Settings.h"
#include "testing/temp_home.h"

namespace {

using File = Vnt::EncryptedFile<QFile>;

std::string dir()
{
    return vexatest::temporaryHome();
}

std::string readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeBytes(const std::string& path, const std::string& bytes)
{
    // Truncation matters because the case loops reuse one file name, and a shorter case must not
    // keep the tail of a longer one.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string hex(const QByteArray& b)
{
    return b.toHex().toStdString();
}

std::string le64(uint64_t v)
{
    std::string s(8, '\0');
    // Lowest byte first: 1000 is 0x3E8 and becomes E8 03 followed by six zero bytes.
    for (int i = 0; i < 8; ++i) s[i] = char((v >> (8 * i)) & 0xFF);
    return s;
}

std::string header(uint64_t version)
{
    // Magic, tag and version take 8 bytes each, 24 in all; a version 3 file adds an 8-byte length,
    // so its body starts at offset 32.
    return Vnt::encryptedFileMagic().toStdString() + "Quartzel" + le64(version);
}

int openssl(const std::string& args)
{
    return std::system(("openssl enc " + args + " 2>/dev/null").c_str());
}

std::string writeThroughDevice(const std::string& name, const std::string& content, int pieces = 1)
{
    const std::string path = dir() + "/" + name;
    File f(QString::fromStdString(path));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    // Adding one keeps the step above zero and the writes within the requested number: 1000 bytes
    // in 7 pieces gives six writes of 143 and one of 142. Empty content makes no write at all,
    // leaving just open and close to produce the file.
    const std::size_t step = content.size() / std::size_t(pieces) + 1;
    for (std::size_t at = 0; at < content.size(); at += step)
        EXPECT_EQ(f.write(content.data() + at, qint64(std::min(step, content.size() - at))),
                  qint64(std::min(step, content.size() - at)));
    // Callers read the raw file next, so it has to be complete before the path is returned.
    f.close();
    return path;
}

QByteArray readThroughDevice(const std::string& path, bool* opened = nullptr)
{
    File f(QString::fromStdString(path));
    const bool ok = f.open(QIODevice::ReadOnly);
    // A refused open and an empty file both return an empty array; this flag tells them apart.
    if (opened) *opened = ok;
    if (!ok) return QByteArray();
    return f.readAll();
}

class EncipheredFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Overrides go first, so the keys read below are the ones the device will use when a test
        // sets none.
        Vnt::Settings::clearOverrides();
        // The argument is a format version: 2 selects the 256-bit key, which version 3 shares, and
        // 1 the 128-bit key.
        key256 = hex(Vnt::Settings::encipheredFileKey(2));
        key128 = hex(Vnt::Settings::encipheredFileKey(1));
        iv = hex(Vnt::Settings::encipheredFileIV());
    }
    void TearDown() override { Vnt::Settings::clearOverrides(); }
    std::string key256, key128, iv;
};

TEST_F(EncipheredFile, WrittenBodyDeciphersWithOpensslAndHeaderRecordsTheLength)
{
    std::string content;
    // Since 7 is odd, the values run through all 256 bytes, zero and line ends included, so any
    // text conversion on the way would show.
    for (int i = 0; i < 1000; ++i) content += char(i * 7 + 3);
    const std::string path = writeThroughDevice("w.enc", content, 7);
    const std::string file = readBytes(path);
    // 1000 bytes are padded to 63 blocks of 16, which is 1008, after the 32-byte header.
    ASSERT_EQ(file.size(), 32u + 1008u);
    EXPECT_EQ(file.substr(0, 24), header(3));
    EXPECT_EQ(file.substr(24, 8), le64(1000));

    writeBytes(dir() + "/w.body", file.substr(32));
    // With -nopad the tool leaves the padding in its output, so the eight zero bytes can be
    // checked below.
    ASSERT_EQ(openssl("-d -aes-256-cbc -nopad -K " + key256 + " -iv " + iv + " -in " + dir() + "/w.body -out " +
                      dir() + "/w.plain"),
              0);
    EXPECT_EQ(readBytes(dir() + "/w.plain"), content + std::string(8, '\0'));
    EXPECT_EQ(readThroughDevice(path).toStdString(), content);  // without the padding
}

TEST_F(EncipheredFile, OpensslBodiesReadBackInEveryVersion)
{
    const std::string content = "The quick brown fox jumps over the lazy dog; sixty-four bytes...";
    writeBytes(dir() + "/o.plain", content);
    // Without padding the tool accepts whole blocks only, so the text has to stay a multiple of 16
    // bytes long; it is 64.
    ASSERT_EQ(openssl("-aes-256-cbc -nopad -K " + key256 + " -iv " + iv + " -in " + dir() + "/o.plain -out " + dir() +
                      "/o.body"),
              0);
    ASSERT_EQ(openssl("-aes-128-cbc -nopad -K " + key128 + " -iv " + iv + " -in " + dir() + "/o.plain -out " + dir() +
                      "/o.body128"),
              0);
    const std::string body = readBytes(dir() + "/o.body"), body128 = readBytes(dir() + "/o.body128");
    ASSERT_EQ(body.size(), content.size());

    // Versions 0 and 1 pair with the 128-bit body, 2 and 3 with the 256-bit one. Only version 3
    // stores a length; the others return the entire body, which equals the text because it needs
    // no padding.
    const struct {
        const char* what;
        std::string file;
        uint64_t version;
    } cases[] = {
        {"version 2", header(2) + body, 2},
        {"version 3", header(3) + le64(content.size()) + body, 3},
        {"untagged version 1", Vnt::encryptedFileMagic().toStdString() + body128, 1},
        {"tagged version 1", header(1) + body128, 1},
        {"tagged version 0", header(0) + body128, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeBytes(dir() + "/o.enc", c.file);
        File f(QString::fromStdString(dir() + "/o.enc"));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.version(), c.version);
        // Small reads never receive more than they ask for.
        std::string got;
        // Five does not divide the block size of 16, so deciphered bytes left over from one read
        // must be kept for the next.
        char buffer[5];
        qint64 n;
        while ((n = f.read(buffer, sizeof buffer)) > 0) got.append(buffer, std::size_t(n));
        EXPECT_EQ(got, content);
    }
}

TEST_F(EncipheredFile, SizesAndPieceInvariance)
{
    EXPECT_EQ(readBytes(writeThroughDevice("empty.enc", "")).size(), 32u);
    const std::string one = readBytes(writeThroughDevice("one.enc", "x"));
    // One byte still occupies a full block: 32 + 16.
    EXPECT_EQ(one.size(), 48u);
    EXPECT_EQ(readThroughDevice(dir() + "/one.enc").toStdString(), "x");
    EXPECT_EQ(readThroughDevice(dir() + "/empty.enc").size(), 0);

    const std::string sixteen = "0123456789abcdef";
    const std::string whole = readBytes(writeThroughDevice("whole.enc", sixteen));
    File f(QString::fromStdString(dir() + "/split.enc"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The first write ends inside a block, so its 10 bytes must wait for the next 6. Equal files
    // show that the split leaves no trace in the chaining.
    f.write(sixteen.data(), 10);
    f.write(sixteen.data() + 10, 6);
    f.close();
    EXPECT_EQ(readBytes(dir() + "/split.enc"), whole);

    // The magic alone is an empty version-1 file.
    writeBytes(dir() + "/magic.enc", Vnt::encryptedFileMagic().toStdString());
    bool opened = false;
    EXPECT_EQ(readThroughDevice(dir() + "/magic.enc", &opened).size(), 0);
    EXPECT_TRUE(opened);
}

TEST_F(EncipheredFile, DamagedFilesFailCleanly)
{
    // 100 bytes pad to 112, so the good file is 144 bytes long and its body begins at 32.
    const std::string good = readBytes(writeThroughDevice("good.enc", std::string(100, 'q')));
    // Damage in the header must stop the open, while damage in the body is met only when reading,
    // so those files still open.
    const struct {
        const char* what;
        std::string file;
        bool opens;
    } cases[] = {
        {"no magic", "not an enciphered file at all", false},
        {"short magic", good.substr(0, 5), false},
        {"short version", good.substr(0, 20), false},
        {"short length", good.substr(0, 28), false},
        {"unknown version", header(99) + good.substr(24), false},
        {"body cut inside a block", good.substr(0, 32 + 40), true},
        {"body cut at a block", good.substr(0, 32 + 32), true},
        {"length beyond the body", good.substr(0, 24) + le64(1u << 30) + good.substr(32), true},
        {"flipped body byte", good.substr(0, 40) + char(good[40] ^ 0x5A) + good.substr(41), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeBytes(dir() + "/bad.enc", c.file);
        File f(QString::fromStdString(dir() + "/bad.enc"));
        EXPECT_EQ(f.open(QIODevice::ReadOnly), c.opens);
        if (!c.opens) {
            // A refused open must also leave the device closed, with nothing to read.
            EXPECT_FALSE(f.isOpen());
            continue;
        }
        const QByteArray got = f.readAll();
        // Neither the recorded length, 1 << 30 in one case, nor a cut body may make the reader
        // return more than the seven stored blocks.
        EXPECT_LE(got.size(), 112);  // never more than the body holds
    }
}

TEST_F(EncipheredFile, ModesSeekAndSettings)
{
    const std::string path = writeThroughDevice("m.enc", "abcdefghijklmnopqrstuvwxyz");
    File f(QString::fromStdString(path));
    EXPECT_FALSE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The refused second open must not disturb the first, which the reads below go on using.
    EXPECT_FALSE(f.open(QIODevice::ReadOnly));  // already open
    char buffer[4];
    ASSERT_EQ(f.read(buffer, 4), 4);
    // Each block is deciphered with the ciphertext before it, so the device accepts a return to
    // the start, where the chain begins again from the IV, but not to offset 3.
    EXPECT_FALSE(f.seek(3));  // no restart inside the chain
    ASSERT_TRUE(f.seek(0));
    // The whole text returns, including the four letters already read, so the seek also dropped
    // what was buffered.
    EXPECT_EQ(f.readAll().toStdString(), "abcdefghijklmnopqrstuvwxyz");
    f.close();

    // Another key in the settings cannot read the file as it was; a malformed one refuses to open.
    Vnt::Settings::setOverride("/EncipheredFileKey", QString(64, QLatin1Char('0')));
    EXPECT_NE(readThroughDevice(path).toStdString(), "abcdefghijklmnopqrstuvwxyz");
    Vnt::Settings::setOverride("/EncipheredFileKey", QStringLiteral("00zz"));
    // Starts as true so that the false expected below can only come from the refused open.
    bool opened = true;
    readThroughDevice(path, &opened);
    EXPECT_FALSE(opened);
    // Writing needs the key as well, so the malformed setting must refuse this direction too.
    File w(QString::fromStdString(dir() + "/refused.enc"));
    EXPECT_FALSE(w.open(QIODevice::WriteOnly));
}

}  // namespace
