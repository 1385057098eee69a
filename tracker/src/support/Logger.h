// The library's process-wide logger: time-stamped UTF-8 lines appended to a file when file logging is
// switched on, otherwise the messages are held in memory.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <QString>

namespace Vnt {

class LoggerBase {
public:
    virtual ~LoggerBase() = default;
};

class Logger : public LoggerBase {
public:
    static Logger& instance();

    // Never fails towards the caller; message is UTF-8.
    void log(const std::string& message);
    // The log lines of one message: every line prefixed with the time stamp and the line prefix.
    QString formatLine(const std::string& message) const;

    void setLogFileName(const QString& name);
    QString logFileName() const;
    void setLinePrefix(const QString& prefix);
    void setWriteToFile(bool on);
    bool writeToFile() const;
    void setHoldInMemory(bool on);
    std::vector<std::string> heldMessages() const;
    void clearHeldMessages();

    // The oldest held messages are dropped beyond this many, so a long session cannot grow without bound.
    static constexpr std::size_t kMaxHeldMessages = 10000;

private:
    Logger() = default;

    mutable std::mutex m_mutex;
    QString m_logFileName;
    QString m_linePrefix;
    bool m_writeToFile = false;
    bool m_holdInMemory = true;
    std::deque<std::string> m_held;
};

// ${XDG_STATE_HOME:-$HOME/.local/state}: the user's log folder.
QString logsFolder();
// logsFolder() + "/ostrevan.log".
QString defaultLogFilePath();

}  // namespace Vnt
