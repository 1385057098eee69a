// Content digests: a small hash interface with one SHA-1 implementation over OpenSSL, and the digest's
// lowercase hexadecimal text.
#pragma once

#include <cstdint>

#include <QByteArray>
#include <QString>

namespace Vnt {

class Hash {
public:
    virtual ~Hash() = default;
    virtual void reset() = 0;
    virtual bool hasData() const = 0;
    virtual void addData(const void* data, int64_t length) = 0;
    // The finished digest; a null array when finishing failed.
    virtual QByteArray result() const = 0;
    virtual QString name() const = 0;
    virtual bool equals(const Hash& other) const = 0;
    virtual bool assign(const Hash& other) = 0;
};

class HashSHA1 : public Hash {
public:
    HashSHA1();
    HashSHA1(const HashSHA1& other);
    HashSHA1& operator=(const HashSHA1& other);
    ~HashSHA1() override;

    void reset() override;
    bool hasData() const override;
    // Once a result has been taken, later data changes the running state but not the result, until
    // the next reset.
    void addData(const void* data, int64_t length) override;
    QByteArray result() const override;
    QString name() const override;
    bool equals(const Hash& other) const override;
    bool assign(const Hash& other) override;

    bool operator==(const HashSHA1& other) const;
    bool operator!=(const HashSHA1& other) const { return !(*this == other); }

private:
    struct State;
    bool finish() const;

    State* m_state;  // running SHA-1 state and the 20-byte digest
    bool m_empty = true;
    mutable bool m_finalised = false;
};

// Lowercase hexadecimal text of the hash's result; empty when the result is null.
QString hashToHex(const Hash& hash);

}  // namespace Vnt
