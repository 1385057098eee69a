// The SHA-1 state must be a plain copyable record (digests compare running states byte for byte), so
// the low-level SHA_CTX of OpenSSL is used; it is deprecated in OpenSSL 3 but needs no provider.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "support/Hash.h"

#include <cstring>

#include <openssl/sha.h>

namespace Vnt {

// Defined here so that Hash.h needs no OpenSSL header. The digest is meaningful only while
// m_finalised is set.
struct HashSHA1::State {
    SHA_CTX context;
    unsigned char digest[SHA_DIGEST_LENGTH];
};

HashSHA1::HashSHA1() : m_state(new State)
{
    reset();
}

// Each object owns its own State and deletes it, so a copy duplicates the record and not the
// pointer.
HashSHA1::HashSHA1(const HashSHA1& other)
    : m_state(new State(*other.m_state)), m_empty(other.m_empty), m_finalised(other.m_finalised)
{
}

HashSHA1& HashSHA1::operator=(const HashSHA1& other)
{
    if (this != &other) {
        *m_state = *other.m_state;
        m_empty = other.m_empty;
        m_finalised = other.m_finalised;
    }
    return *this;
}

HashSHA1::~HashSHA1()
{
    delete m_state;
}

void HashSHA1::reset()
{
    m_empty = true;
    m_finalised = false;
    // Clears the old digest and every spare byte of the context, which matters because operator==
    // compares contexts with memcmp.
    std::memset(m_state, 0, sizeof *m_state);
    SHA1_Init(&m_state->context);
}

bool HashSHA1::hasData() const
{
    return !m_empty;
}

void HashSHA1::addData(const void* data, int64_t length)
{
    // Set before the length check, so even an empty run counts as data: the hash then differs from
    // an untouched one.
    m_empty = false;
    if (!data || length <= 0) return;
    const auto* bytes = static_cast<const unsigned char*>(data);
    // SHA1_Update takes a size_t; feed very long runs in pieces all the same.
    while (length > 0) {
        // A run of 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB.
        const size_t piece = static_cast<size_t>(length > (int64_t(1) << 30) ? (int64_t(1) << 30) : length);
        SHA1_Update(&m_state->context, bytes, piece);
        bytes += piece;
        length -= static_cast<int64_t>(piece);
    }
}

bool HashSHA1::finish() const
{
    // SHA1_Final alters the context it is given, so it works on a copy and addData() can continue
    // afterwards.
    SHA_CTX copy = m_state->context;  // the running state stays open
    m_finalised = SHA1_Final(m_state->digest, &copy) == 1;
    return m_finalised;
}

QByteArray HashSHA1::result() const
{
    if (!m_finalised && !finish()) return QByteArray();
    return QByteArray(reinterpret_cast<const char*>(m_state->digest), SHA_DIGEST_LENGTH);
}

QString HashSHA1::name() const
{
    return QStringLiteral("SHA1");
}

// Equal running states settle the matter without finishing. Otherwise the digests decide, and
// finishing them here fixes the result of both objects until their next reset.
bool HashSHA1::operator==(const HashSHA1& other) const
{
    if (this == &other) return true;
    if (m_empty && other.m_empty) return true;
    if (m_empty != other.m_empty) return false;
    if (std::memcmp(&m_state->context, &other.m_state->context, sizeof(SHA_CTX)) == 0) return true;
    if (!m_finalised && !finish()) return false;
    if (!other.m_finalised && !other.finish()) return false;
    return std::memcmp(m_state->digest, other.m_state->digest, SHA_DIGEST_LENGTH) == 0;
}

bool HashSHA1::equals(const Hash& other) const
{
    // Two SHA-1 objects can use the state comparison; any other implementation must match by name
    // and then by digest.
    if (auto* sha = dynamic_cast<const HashSHA1*>(&other)) return *this == *sha;
    if (name() != other.name()) return false;
    const QByteArray a = result(), b = other.result();
    return a.size() == b.size() && a == b;
}

bool HashSHA1::assign(const Hash& other)
{
    auto* sha = dynamic_cast<const HashSHA1*>(&other);
    // A different kind of hash has no SHA-1 state to take over, so this object stays unchanged.
    if (!sha) return false;
    *this = *sha;
    return true;
}

QString hashToHex(const Hash& hash)
{
    const QByteArray r = hash.result();
    if (r.isNull()) return QString();
    return QString::fromLatin1(r.toHex());
}

}  // namespace Vnt
