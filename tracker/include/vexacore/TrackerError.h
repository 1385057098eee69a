// The tracker's exception: a message with the source file and line of the throw site. The exported
// functions turn it into result 3, with only the message reaching the caller's last error.
#pragma once

#include <cstdint>
#include <stdexcept>

#include <vexacore/String.h>

namespace Vexa {

class TrackerError : public std::runtime_error {
public:
    TrackerError(const String& message, const String& fileName, uint32_t lineNumber)
        : std::runtime_error(message.c_str()), m_fileName(fileName), m_lineNumber(lineNumber) {}
    TrackerError(const char* message, const char* fileName, uint32_t lineNumber)
        : std::runtime_error(message ? message : ""), m_fileName(fileName ? fileName : ""),
          m_lineNumber(lineNumber) {}

    const String& fileName() const noexcept { return m_fileName; }
    uint32_t lineNumber() const noexcept { return m_lineNumber; }

private:
    String m_fileName;
    uint32_t m_lineNumber;
};

}  // namespace Vexa
