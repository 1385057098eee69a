/*
 * Carries the place, context and message of a failure, and offers either the bare message or a
 * printable report headed by a title.
 */
#include "parameters/ZR_Exception.h"

#include <utility>

ZR_Exception::ZR_Exception(std::string file, unsigned long line, std::string context, std::string message)
    : m_file(std::move(file)), m_line(line), m_context(std::move(context)), m_message(std::move(message))
{
}

ZR_Exception::~ZR_Exception() = default;

// The pointer refers to m_message and is valid only while the exception object lives.
const char* ZR_Exception::what() const noexcept
{
    return m_message.c_str();
}

// The report ends with a blank line, so consecutive reports stay apart.
std::string ZR_Exception::description() const
{
    std::string d = "===> ";
    d += title();
    d += "\nFile:" + m_file + ":" + std::to_string(m_line) + ":\n";
    d += "Context: " + m_context + "\n";
    d += "Message: " + m_message + "\n\n";
    return d;
}

int ZR_Exception::errorLevel() const
{
    return 1;
}

const char* ZR_Exception::title() const
{
    return "Exception happened";
}

const char* ZR_OperationFailed::title() const
{
    return "Operation failed";
}
