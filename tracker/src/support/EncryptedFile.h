// A Qt file device whose content is AES-CBC enciphered behind a small header.
//
// Format (numbers little-endian):
//   offset 0   8 bytes  magic 45 A2 4B C9 F2 08 3C 73
//   offset 8   8 bytes  format tag "Quartzel"
//   offset 16  8 bytes  version
//   offset 24  8 bytes  content length in bytes (version 3 and later)
//   then the body: whole 16-byte AES-CBC blocks, the last one filled up with zero bytes.
// A file without the tag after the magic is a version-1 file whose body starts at offset 8.
// Versions 0 and 1 use the 128-bit key, later versions the 256-bit key. The writer stores version 3,
// so that a reader gets the content back without the padding; version-2 files (no length) read as
// their content followed by the padding. Keys and the chaining start value come from the settings
// (their defaults are the library's built-in values).
#pragma once

#include <cstdint>

#include <QByteArray>
#include <QFile>

namespace Vnt {

template <typename Device>
class EncryptedIODevice;

template <>
class EncryptedIODevice<QFile> : public QFile {
public:
    static constexpr uint64_t kWrittenVersion = 3;

    EncryptedIODevice();
    explicit EncryptedIODevice(const QString& name);
    ~EncryptedIODevice() override;

    // Reading or writing, not both; refused while open, for a file that cannot be opened and for a
    // header that cannot be written or read in full.
    bool open(OpenMode mode) override;
    void close() override;
    // Only a return to the start of the content is possible: CBC cannot restart in the middle.
    bool seek(qint64 position) override;
    qint64 bytesAvailable() const override;

    uint64_t version() const { return m_version; }

protected:
    qint64 readData(char* data, qint64 maximum) override;
    qint64 writeData(const char* data, qint64 count) override;

private:
    bool prepareCipher(bool encipher, uint64_t version);
    bool readHeader();
    bool flushPending();
    qint64 rawRead(char* data, qint64 count);
    bool rawWrite(const char* data, qint64 count);
    bool cipherBlocks(const char* in, int length, QByteArray& out);
    qint64 headerLength() const;
    void resetState();

    void* m_cipher = nullptr;  // EVP_CIPHER_CTX, prepared for enciphering or deciphering
    QByteArray m_key;
    QByteArray m_iv;
    QByteArray m_pending;    // writing: content short of a block; reading: enciphered bytes short of a block
    QByteArray m_plain;      // reading: deciphered bytes not yet delivered
    qint64 m_position = 0;   // header and body bytes written, or header bytes read
    uint64_t m_version = 0;
    uint64_t m_contentLength = 0;  // writing: bytes accepted; reading (version 3): bytes still to deliver
    uint64_t m_recordedLength = 0;  // reading: the header's content length
    bool m_lengthKnown = false;
    bool m_writeMode = false;
    bool m_headerMode = false;
    bool m_rawAtEnd = false;
    bool m_truncated = false;
};

template <typename Device>
class EncryptedFile : public EncryptedIODevice<Device> {
public:
    using EncryptedIODevice<Device>::EncryptedIODevice;
    ~EncryptedFile() override = default;
};

// The header's fixed bytes.
QByteArray encryptedFileMagic();
QByteArray encryptedFileFormatTag();

}  // namespace Vnt
