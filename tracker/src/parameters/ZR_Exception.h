// The exceptions of the library's engine code: where the failure was raised, what was being done and
// what went wrong, with a composed multi-line description for logs and error reports.
#pragma once

#include <exception>
#include <string>

class ZR_Exception : public std::exception {
public:
    ZR_Exception(std::string file, unsigned long line, std::string context, std::string message);
    ~ZR_Exception() override;

    const char* what() const noexcept override;  // the message
    // "===> <title>\nFile:<file>:<line>:\nContext: <context>\nMessage: <message>\n\n"
    virtual std::string description() const;
    virtual int errorLevel() const;
    virtual const char* title() const;

    const std::string& file() const { return m_file; }
    unsigned long line() const { return m_line; }
    const std::string& context() const { return m_context; }
    const std::string& message() const { return m_message; }

private:
    std::string m_file;
    unsigned long m_line;
    std::string m_context;
    std::string m_message;
};

class ZR_OperationFailed : public ZR_Exception {
public:
    using ZR_Exception::ZR_Exception;
    const char* title() const override;
};
