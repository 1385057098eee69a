/*
 * Reads and writes files whose body is AES-CBC enciphered, in one direction per open. open()
 * prepares the cipher and writes the header, or has readHeader() parse it and then prepare the
 * cipher for the version found. Writes gather content in m_pending until a 16-byte block is full,
 * while reads decipher whole blocks into m_plain and hand out what was asked for. close()
 * completes a written file: it fills up the last block and then stores the content length in the
 * header.
 */
#include "support/EncryptedFile.h"

#include <cstring>

#include <openssl/evp.h>

#include "support/Logger.h"
#include "support/Settings.h"

namespace Vnt {
namespace {

const unsigned char kMagic[8] = {0x45, 0xA2, 0x4B, 0xC9, 0xF2, 0x08, 0x3C, 0x73};
const char kTag[8] = {'Q', 'u', 'a', 'r', 't', 'z', 'e', 'l'};
constexpr int kBlock = 16;

EVP_CIPHER_CTX* ctx(void* p)
{
    return static_cast<EVP_CIPHER_CTX*>(p);
}

// Shifting the value, not copying its memory, gives the same byte order on any host: 0x0102 is
// stored as 02 01 and six zero bytes.
void putLE64(char* out, uint64_t v)
{
    for (int i = 0; i < 8; ++i) out[i] = char((v >> (8 * i)) & 0xFF);
}

uint64_t getLE64(const char* in)
{
    uint64_t v = 0;
    // The cast to unsigned char comes first because plain char may be signed: a byte of 0x80 would
    // otherwise widen with all its upper bits set and spoil the higher bytes of v.
    for (int i = 0; i < 8; ++i) v |= uint64_t(static_cast<unsigned char>(in[i])) << (8 * i);
    return v;
}

}  // namespace

QByteArray encryptedFileMagic()
{
    return QByteArray(reinterpret_cast<const char*>(kMagic), 8);
}

QByteArray encryptedFileFormatTag()
{
    return QByteArray(kTag, 8);
}

EncryptedIODevice<QFile>::EncryptedIODevice() = default;

EncryptedIODevice<QFile>::EncryptedIODevice(const QString& name) : QFile(name) {}

EncryptedIODevice<QFile>::~EncryptedIODevice()
{
    // Inside the destructor this reaches the class's own close(), so the last block and the length
    // are written while the members still exist; QFile's destructor would run too late for that.
    // The cipher context is freed afterwards because close() may still need it.
    close();
    if (m_cipher) EVP_CIPHER_CTX_free(ctx(m_cipher));
}

// Offset at which seek() finds the first body block again: a version-2 header takes 8 + 8 + 8 = 24
// bytes, and the length field of version 3 makes it 32.
qint64 EncryptedIODevice<QFile>::headerLength() const
{
    if (m_version < 2) return 8;
    return m_version >= 3 ? 32 : 24;
}

// Leaves m_version, m_writeMode and the cipher context alone; open() sets the first two itself
// right after this call, and the context is used again.
void EncryptedIODevice<QFile>::resetState()
{
    m_pending.clear();
    m_plain.clear();
    m_position = 0;
    m_contentLength = 0;
    m_recordedLength = 0;
    m_lengthKnown = false;
    m_headerMode = false;
    m_rawAtEnd = false;
    m_truncated = false;
}

// Starts the block chain anew, with the key and start value fetched from the settings on each
// call. The key's size chooses the cipher: 32 bytes select AES-256, otherwise AES-128 is used.
bool EncryptedIODevice<QFile>::prepareCipher(bool encipher, uint64_t version)
{
    m_key = Settings::encipheredFileKey(version);
    m_iv = Settings::encipheredFileIV();
    // Settings returns an empty array for text it cannot decode; going on would let OpenSSL read
    // key bytes that are not there.
    if (m_key.isEmpty() || m_iv.size() != kBlock) {
        Logger::instance().log("Enciphered file: the key or chaining value in the settings is not valid hexadecimal "
                               "text of the right length");
        return false;
    }
    if (!m_cipher) m_cipher = EVP_CIPHER_CTX_new();
    if (!m_cipher) return false;
    const EVP_CIPHER* cipher = m_key.size() == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc();
    const auto* key = reinterpret_cast<const unsigned char*>(m_key.constData());
    const auto* iv = reinterpret_cast<const unsigned char*>(m_iv.constData());
    EVP_CIPHER_CTX_reset(ctx(m_cipher));
    const int ok = encipher ? EVP_EncryptInit_ex(ctx(m_cipher), cipher, nullptr, key, iv)
                            : EVP_DecryptInit_ex(ctx(m_cipher), cipher, nullptr, key, iv);
    if (ok != 1) return false;
    // The format fills the last block with zero bytes itself. With OpenSSL's padding on,
    // deciphering would hold back the last full block until a final call, which this class does
    // not make.
    EVP_CIPHER_CTX_set_padding(ctx(m_cipher), 0);
    return true;
}

// Appends its result to out, and restores the former length of out on failure. Callers pass whole
// blocks, so no partial block stays in the context, and the chaining carries on from one call to
// the next.
bool EncryptedIODevice<QFile>::cipherBlocks(const char* in, int length, QByteArray& out)
{
    if (length <= 0) return true;
    const int start = out.size();
    // OpenSSL's update may need up to one block more room than its input; the array is cut back
    // below to what was produced.
    out.resize(start + length + kBlock);
    int produced = 0;
    const auto* src = reinterpret_cast<const unsigned char*>(in);
    auto* dst = reinterpret_cast<unsigned char*>(out.data() + start);
    const int ok = m_writeMode ? EVP_EncryptUpdate(ctx(m_cipher), dst, &produced, src, length)
                               : EVP_DecryptUpdate(ctx(m_cipher), dst, &produced, src, length);
    out.resize(start + (ok == 1 ? produced : 0));
    return ok == 1;
}

// Repeats short reads, so a result below count means that no more bytes could be had.
qint64 EncryptedIODevice<QFile>::rawRead(char* data, qint64 count)
{
    qint64 total = 0;
    while (total < count) {
        // The qualified call fetches raw bytes; an unqualified one would enter this class's
        // override and decipher them.
        const qint64 n = QFile::readData(data + total, count - total);
        if (n <= 0) break;
        total += n;
    }
    return total;
}

bool EncryptedIODevice<QFile>::rawWrite(const char* data, qint64 count)
{
    while (count > 0) {
        const qint64 n = QFile::writeData(data, count);
        if (n <= 0) return false;
        data += n;
        count -= n;
        m_position += n;
    }
    return true;
}

bool EncryptedIODevice<QFile>::open(OpenMode mode)
{
    if ((mode & ReadWrite) == ReadWrite || isOpen()) return false;
    const bool write = (mode & WriteOnly) != 0;
    resetState();
    m_writeMode = write;
    m_version = write ? kWrittenVersion : 0;
    // Done before the file is opened, because opening for writing normally truncates it: with an
    // unusable key, an existing file keeps its content.
    if (write && !prepareCipher(true, m_version)) return false;
    // Text mode is dropped because newline translation would alter enciphered bytes. Unbuffered
    // stops QIODevice from keeping a read buffer of its own beside m_pending and m_plain, which
    // seek() could not clear.
    if (!QFile::open((mode & ~OpenMode(Text)) | Unbuffered)) return false;
    if (write) {
        char header[32];
        std::memcpy(header, kMagic, 8);
        std::memcpy(header + 8, kTag, 8);
        putLE64(header + 16, m_version);
        putLE64(header + 24, 0);  // the content length, written at close
        if (rawWrite(header, sizeof header)) return true;
    } else if (readHeader()) {
        return true;
    }
    // The base close() is named outright: the override would go on to flush and store a length in
    // a file whose header has just failed.
    QFile::close();
    m_version = 0;
    return false;
}

bool EncryptedIODevice<QFile>::readHeader()
{
    const bool savedHeaderMode = m_headerMode;
    m_headerMode = true;
    m_position = 0;
    m_version = 1;
    bool ok = false;
    char buffer[8];
    // The loop runs once; it lets each failed check break out with ok still false.
    do {
        if (rawRead(buffer, 8) != 8 || std::memcmp(buffer, kMagic, 8) != 0) break;
        m_position = 8;
        const qint64 got = rawRead(buffer, 8);
        if (got < 8 || std::memcmp(buffer, kTag, 8) != 0) {
            // No tag: a version-1 file. What was read belongs to the body.
            m_version = 1;
            // These bytes have already left the file, so they are put in front of what readData()
            // fetches next: 8 bytes are half a block, and the next 8 complete it.
            m_pending = QByteArray(buffer, int(got < 0 ? 0 : got));
            ok = prepareCipher(false, 1);
            break;
        }
        if (rawRead(buffer, 8) != 8) break;
        m_version = getLE64(buffer);
        if (m_version > kWrittenVersion) break;  // a layout this build does not know
        m_position = 24;
        if (m_version >= 3) {
            if (rawRead(buffer, 8) != 8) break;
            // m_contentLength counts down as content is delivered, while m_recordedLength keeps
            // the total for seek().
            m_contentLength = m_recordedLength = getLE64(buffer);
            m_lengthKnown = true;
            m_position = 32;
        }
        ok = prepareCipher(false, m_version);
    } while (false);
    m_headerMode = savedHeaderMode;
    return ok;
}

qint64 EncryptedIODevice<QFile>::readData(char* data, qint64 maximum)
{
    if (m_writeMode || maximum <= 0) return 0;
    // Deliver only what was asked for; the rest of a deciphered block waits for the next call.
    while (m_plain.size() < maximum && !m_rawAtEnd) {
        const qint64 want = qMax<qint64>(maximum - m_plain.size(), 4096);
        // Small requests are rounded up to save reads: asking for 10 bytes fetches 4112, which is
        // 257 blocks. The limit of 16 MiB keeps the sizes within int, and the loop goes round
        // again for larger requests.
        QByteArray raw(int(qMin<qint64>(want + kBlock, 1 << 24)), Qt::Uninitialized);
        const qint64 n = rawRead(raw.data(), raw.size());
        if (n < raw.size()) m_rawAtEnd = true;
        if (n > 0) m_pending.append(raw.constData(), int(n));
        // Only whole blocks can be deciphered: of 30 pending bytes, 16 go through and 14 wait for
        // the next read.
        const int whole = m_pending.size() / kBlock * kBlock;
        if (!cipherBlocks(m_pending.constData(), whole, m_plain)) return -1;
        m_pending.remove(0, whole);
        if (m_rawAtEnd && !m_pending.isEmpty()) {
            // A body that ends inside a block was cut short: it is not delivered.
            m_truncated = true;
            m_pending.clear();
        }
    }
    if (m_lengthKnown) {
        // Removes the zero filling: 40 bytes of content occupy 48 in the body, and the last 8 are
        // cut here. Both numbers count from the first undelivered byte, so they can be compared
        // directly.
        if (uint64_t(m_plain.size()) > m_contentLength) m_plain.truncate(int(m_contentLength));
        else if (m_rawAtEnd && uint64_t(m_plain.size()) < m_contentLength) m_truncated = true;
    }
    const qint64 n = qMin<qint64>(maximum, m_plain.size());
    // Truncation is reported only when nothing is left to deliver, so the caller first gets the
    // readable content and then the error.
    if (n == 0 && m_truncated) {
        setErrorString(QStringLiteral("The enciphered file is truncated"));
        return -1;
    }
    std::memcpy(data, m_plain.constData(), size_t(n));
    m_plain.remove(0, int(n));
    if (m_lengthKnown) m_contentLength -= uint64_t(n);
    return n;
}

// Takes content of any length and keeps what does not fill a block. With 10 bytes pending and 30
// arriving, 6 complete the pending block, 16 are enciphered directly and 8 stay pending.
qint64 EncryptedIODevice<QFile>::writeData(const char* data, qint64 count)
{
    if (!m_writeMode) return -1;
    if (count <= 0) return 0;
    QByteArray out;
    qint64 used = 0;
    if (!m_pending.isEmpty()) {
        const qint64 take = qMin<qint64>(kBlock - m_pending.size(), count);
        m_pending.append(data, int(take));
        used = take;
        if (m_pending.size() == kBlock) {
            if (!cipherBlocks(m_pending.constData(), kBlock, out)) return -1;
            m_pending.clear();
        }
    }
    const qint64 whole = (count - used) / kBlock * kBlock;
    for (qint64 done = 0; done < whole;) {
        // cipherBlocks() takes an int length; 1 << 24 is a multiple of 16, so each piece still
        // consists of whole blocks.
        const int piece = int(qMin<qint64>(whole - done, 1 << 24));
        if (!cipherBlocks(data + used + done, piece, out)) return -1;
        done += piece;
    }
    used += whole;
    if (used < count) m_pending.append(data + used, int(count - used));
    if (!rawWrite(out.constData(), out.size())) return -1;
    // Counts content bytes, those still pending included but no filling, since close() stores this
    // number as the length.
    m_contentLength += uint64_t(count);
    return count;
}

bool EncryptedIODevice<QFile>::flushPending()
{
    if (!m_writeMode || !isOpen()) return true;
    if (!m_pending.isEmpty()) {
        // A remainder of 10 bytes gets 6 zero bytes. Content enciphered after this would follow
        // the filling, so it has to be the last body write.
        m_pending.append(QByteArray(kBlock - m_pending.size(), '\0'));
        QByteArray out;
        const bool ok = cipherBlocks(m_pending.constData(), kBlock, out) && rawWrite(out.constData(), out.size());
        m_pending.clear();
        if (!ok) return false;
    }
    return true;
}

void EncryptedIODevice<QFile>::close()
{
    if (!isOpen()) return;
    // The length is stored only after the last block went out; otherwise the header keeps the zero
    // that open() wrote.
    if (m_writeMode && flushPending() && m_version >= 3) {
        char length[8];
        putLE64(length, m_contentLength);
        // QFile::seek() is named outright because the override refuses any position but 0.
        if (QFile::seek(24)) rawWrite(length, 8);
    }
    QFile::close();
    resetState();
}

bool EncryptedIODevice<QFile>::seek(qint64 position)
{
    if (!isOpen() || position != 0) return false;
    if (m_writeMode) return m_contentLength == 0;  // nothing written yet: already at the start
    // Back to the first block: the chaining restarts from its start value.
    const qint64 start = headerLength();
    if (!QFile::seek(start)) return false;
    // This also drops the body bytes that readHeader() set aside for a version-1 file; reading
    // again from offset 8 fetches them once more.
    m_pending.clear();
    m_plain.clear();
    m_rawAtEnd = false;
    m_truncated = false;
    // Without this, the length cut in readData() would work with what an earlier pass had left
    // over.
    m_contentLength = m_recordedLength;
    return prepareCipher(false, m_version);
}

// Counting both buffers keeps the sum above zero while deciphered content waits in m_plain.
// Filling bytes are counted too, so the figure can exceed what readData() will deliver.
qint64 EncryptedIODevice<QFile>::bytesAvailable() const
{
    return QFile::bytesAvailable() + m_pending.size() + m_plain.size();
}

}  // namespace Vnt
