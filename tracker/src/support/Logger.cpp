/*
 * Sends messages from the whole process through one shared Logger, either to the end of a log file
 * or into a bounded list in memory. log() picks the way from two switches, with the file taking
 * precedence, and formatLine() stamps only what goes to the file, so held messages stay as they
 * were passed in. One mutex guards the switches, the names and the list. When the file cannot be
 * opened, file logging goes off and later messages are held if that switch is on.
 */
#include "support/Logger.h"

#include <cstdio>
#include <ctime>

#include <QDir>
#include <QFile>
#include <QTextStream>

namespace Vnt {

Logger& Logger::instance()
{
    static Logger* logger = new Logger;  // never destroyed: logging may happen during exit
    return *logger;
}

QString Logger::formatLine(const std::string& message) const
{
    std::string text = message;
    while (!text.empty() && text.back() == '\n') text.pop_back();

    // A stamp such as "Jan 05 12:34:56 " has 16 characters, and the terminator makes 17.
    char stamp[17];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // strftime returns 0 when the text does not fit, as with longer month names in some locales,
    // and leaves the buffer undefined; the line then goes without a stamp.
    if (std::strftime(stamp, sizeof stamp, "%b %d %H:%M:%S ", &local) == 0) stamp[0] = '\0';

    QString prefix;
    {
        // Only the copy needs the lock; the text is put together without it.
        std::lock_guard<std::mutex> lock(m_mutex);
        prefix = m_linePrefix;
    }
    const std::string linePrefix = std::string(stamp) + prefix.toUtf8().toStdString();

    std::string out = linePrefix;
    for (char c : text) {
        out += c;
        // The message "a\nb" becomes two lines that both carry the prefix. Trailing newlines were
        // removed above, so no prefix is left alone at the end.
        if (c == '\n') out += linePrefix;
    }
    if (!out.empty() && out.back() != '\n') out += '\n';
    return QString::fromUtf8(out.data(), static_cast<int>(out.size()));
}

void Logger::log(const std::string& message)
{
    try {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_writeToFile) {
            QFile file(m_logFileName);
            if (file.open(QIODevice::WriteOnly | QIODevice::Append)) {
                // formatLine() takes the same mutex, which is not recursive: keeping it locked
                // here would deadlock.
                lock.unlock();
                const QString lines = formatLine(message);
                QTextStream stream(&file);
                stream.setCodec("UTF-8");
                stream << lines;
                stream.flush();
                file.close();
                return;
            }
            // Switching off at the first failure keeps the complaint on stderr from being repeated
            // for each message.
            m_writeToFile = false;
            std::fprintf(stderr, "Unable to write to log file '%s'\n", m_logFileName.toUtf8().constData());
            std::fflush(stderr);
            std::fprintf(stderr, "Switching off error log.\n");
            std::fflush(stderr);
            return;
        }
        if (m_holdInMemory) {
            m_held.push_back(message);
            while (m_held.size() > kMaxHeldMessages) m_held.pop_front();
        }
    } catch (...) {
        // Logging never fails towards its caller.
    }
}

void Logger::setLogFileName(const QString& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_logFileName = name;
}

QString Logger::logFileName() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_logFileName;
}

void Logger::setLinePrefix(const QString& prefix)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_linePrefix = prefix;
}

void Logger::setWriteToFile(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writeToFile = on;
}

bool Logger::writeToFile() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writeToFile;
}

void Logger::setHoldInMemory(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holdInMemory = on;
}

// Returns a copy, so the caller can walk through it while other threads go on logging.
std::vector<std::string> Logger::heldMessages() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::vector<std::string>(m_held.begin(), m_held.end());
}

void Logger::clearHeldMessages()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held.clear();
}

QString logsFolder()
{
    const QByteArray state = qgetenv("XDG_STATE_HOME");
    if (!state.isEmpty()) return QString::fromLocal8Bit(state);
    return QDir::homePath() + QStringLiteral("/.local/state");
}

QString defaultLogFilePath()
{
    return logsFolder() + QStringLiteral("/ostrevan.log");
}

}  // namespace Vnt
