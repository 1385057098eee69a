// Small text services: memory amounts with a power-of-1024 unit, and two string helpers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <QString>

namespace SystemInfo {

// (value, unit): the amount divided by 1024 while it is 1024 or more, with one decimal;
// ("Not Available", "B") for 0. unitIndex is the unit of the amount (0 bytes ... 8 yobibytes).
std::pair<QString, QString> formatMemory(uint64_t amount, int32_t unitIndex);

}  // namespace SystemInfo

// The text in UTF-8, up to its first zero byte.
std::string qStringToStdString(const QString& text);
// first when it is not empty, else second.
QString firstNonEmpty(const QString& first, const QString& second);
