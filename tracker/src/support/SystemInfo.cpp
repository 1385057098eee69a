/*
 * Scales a memory amount by repeated division by 1024 and pairs it with a translated unit name,
 * next to two independent string helpers.
 */
#include "support/SystemInfo.h"

#include <cstring>

#include <QCoreApplication>

namespace SystemInfo {
namespace {

// The macro only marks these literals for extraction; unitNames() does the lookup, pairing each
// with the kUnitComments entry at the same index.
const char* const kUnitSources[9] = {
    QT_TRANSLATE_NOOP("SystemInfo", "B"),
    QT_TRANSLATE_NOOP("SystemInfo", "KiB"),
    QT_TRANSLATE_NOOP("SystemInfo", "MiB"),
    QT_TRANSLATE_NOOP("SystemInfo", "GiB"),
    QT_TRANSLATE_NOOP("SystemInfo", "TiB"),
    QT_TRANSLATE_NOOP("SystemInfo", "PiB"),
    QT_TRANSLATE_NOOP("SystemInfo", "EiB"),
    QT_TRANSLATE_NOOP("SystemInfo", "ZiB"),
    QT_TRANSLATE_NOOP("SystemInfo", "YiB"),
};
const char* const kUnitComments[9] = {"Bytes",    "Kibibyte", "Mebibyte", "Gibibyte", "Tebibyte",
                                      "Pebibyte", "Exbibyte", "Zebibyte", "Yobibyte"};

// Translated once; the translator is consulted when the table is first needed.
const QString* unitNames()
{
    static const QString* names = [] {
        // Never freed, so the pointer stays valid through static destruction.
        auto* n = new QString[9];
        for (int i = 0; i < 9; ++i)
            n[i] = QCoreApplication::translate("SystemInfo", kUnitSources[i], kUnitComments[i]);
        return n;
    }();
    return names;
}

}  // namespace

std::pair<QString, QString> formatMemory(uint64_t amount, int32_t unitIndex)
{
    const QString* names = unitNames();
    std::pair<QString, QString> result(QCoreApplication::translate("SystemInfo", "Not Available"), names[0]);
    if (amount == 0) return result;
    // Only indices 0 to 8 name a unit; anything else is taken as the nearest of them.
    int unit = unitIndex < 0 ? 0 : (unitIndex > 8 ? 8 : unitIndex);
    double value = static_cast<double>(amount);
    // 1536 with unitIndex 1 becomes 1.5 at index 2, "MiB". Stopping at 8 keeps the index inside
    // the table, so 2048 yobibytes stay "2048.0".
    while (unit < 8 && value >= 1024.0) {
        value /= 1024.0;
        ++unit;
    }
    // Rounding comes after scaling, so 1048575 bytes read "1024.0" KiB.
    result.first = QString::number(value, 'f', 1);
    result.second = names[unit];
    return result;
}

}  // namespace SystemInfo

std::string qStringToStdString(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    return std::string(utf8.constData(), strnlen(utf8.constData(), static_cast<size_t>(utf8.size())));
}

QString firstNonEmpty(const QString& first, const QString& second)
{
    // A null string counts as empty too; second is returned even when it is itself empty.
    return first.isEmpty() ? second : first;
}
