// The failures of the OpenCL path: every one is thrown as a GPU::Exception (with a category) or a
// GPU::CLException (with the OpenCL status besides). Destructors never throw; they log the exception's
// text through reportException instead.
#pragma once

#include <CL/cl.h>

#include <QCoreApplication>
#include <QString>

#include "parameters/ZR_Exception.h"

namespace GPU {

enum ErrorType : int { BasicError = 0, TrackingError = 1, OpenCLError = 2, FileIOError = 3, OperationError = 4 };

// "Basic error" ... "Operation error"; "Unknown error" for any other value.
QString errorTypeText(int type);

class Exception : public ZR_Exception {
public:
    // message: the text for the user, already translated by the thrower; detail: a fixed English text.
    Exception(const QString& function, int line, const QString& message, const QString& detail, int type,
              const QString& file);
    ~Exception() override;

    // The message in UTF-8, valid while the exception exists.
    virtual const char* messageText() const;
    int errorLevel() const override;
    // "GPU module error: <detail>\n\tFunction: <function>\n\tLine: <line>\n\tType: <type text>"
    virtual QString gpuDescription() const;

    int type() const { return m_type; }
    const QString& function() const { return m_function; }
    QString detail() const { return QString::fromStdString(context()); }

private:
    int m_type;
    QString m_function;
};

class CLException : public Exception {
public:
    CLException(const QString& function, int line, cl_int status, const QString& message, const QString& detail,
                int type = OpenCLError);

    cl_int status() const { return m_status; }
    // "(<status>: <name>)", or "CL-UNKNOWN-ERROR-CODE" outside 0 to -72.
    QString codeText() const;
    int errorLevel() const override;
    // The Exception text followed by "\n\tCode: " and the code text.
    QString gpuDescription() const override;

private:
    cl_int m_status;
};

// The name of an OpenCL status 0 to -72 ("CL_ERROR_CODE_2x" for the unassigned -20 to -29); empty outside.
QString statusName(cl_int status);

// Writes the exception's gpuDescription as one entry to the library log.
void reportException(const Exception& exception);

// The one-line log writer of the GPU path: the text as one UTF-8 entry of the library log.
void logMessage(const QString& text);

}  // namespace GPU

// Throw sites name their function and line; messages pass through Qt's translation in a named context.
#define GPU_FUNCTION QString::fromUtf8(__PRETTY_FUNCTION__)
#define GPU_TR(context, text) QCoreApplication::translate(context, text)
