/*
 * Keeps one process-wide product id behind a mutex and derives the display name from it. The id is
 * empty until setProductId() stores one, and any id but the default gives the invalid name.
 */
#include "support/ProductId.h"

#include <mutex>

namespace Vnt {
namespace {

std::mutex& productMutex()
{
    // Built on first use, so it is ready even for calls made during static initialisation.
    static std::mutex m;
    return m;
}

QString& productIdStorage()
{
    static QString id;
    return id;
}

}  // namespace

QString defaultProductId()
{
    return QStringLiteral("vexacore");
}

bool setProductId(const QString& id, bool force)
{
    std::lock_guard<std::mutex> lock(productMutex());
    QString& current = productIdStorage();
    if (current.isEmpty() || force) current = id;
    return current == id;
}

QString productId()
{
    std::lock_guard<std::mutex> lock(productMutex());
    return productIdStorage();
}

QString productDisplayNameWithMajorVersion()
{
    if (productId() == defaultProductId()) return QStringLiteral("Vexa Core SDK 3");
    return QStringLiteral("INVALID PRODUCT");
}

bool loggingEnabledByDefault()
{
    return true;
}

}  // namespace Vnt
