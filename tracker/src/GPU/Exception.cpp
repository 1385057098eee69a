#include "GPU/Exception.h"

#include <array>

#include "support/Logger.h"

namespace GPU {

namespace {

// One name per status 0 to -72, in the order of the OpenCL headers.
const std::array<const char*, 73> kStatusNames = {
    "CL_SUCCESS",
    "CL_DEVICE_NOT_FOUND",
    "CL_DEVICE_NOT_AVAILABLE",
    "CL_COMPILER_NOT_AVAILABLE",
    "CL_MEM_OBJECT_ALLOCATION_FAILURE",
    "CL_OUT_OF_RESOURCES",
    "CL_OUT_OF_HOST_MEMORY",
    "CL_PROFILING_INFO_NOT_AVAILABLE",
    "CL_MEM_COPY_OVERLAP",
    "CL_IMAGE_FORMAT_MISMATCH",
    "CL_IMAGE_FORMAT_NOT_SUPPORTED",
    "CL_BUILD_PROGRAM_FAILURE",
    "CL_MAP_FAILURE",
    "CL_MISALIGNED_SUB_BUFFER_OFFSET",
    "CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST",
    "CL_COMPILE_PROGRAM_FAILURE",
    "CL_LINKER_NOT_AVAILABLE",
    "CL_LINK_PROGRAM_FAILURE",
    "CL_DEVICE_PARTITION_FAILED",
    "CL_KERNEL_ARG_INFO_NOT_AVAILABLE",
    "CL_ERROR_CODE_20",
    "CL_ERROR_CODE_21",
    "CL_ERROR_CODE_22",
    "CL_ERROR_CODE_23",
    "CL_ERROR_CODE_24",
    "CL_ERROR_CODE_25",
    "CL_ERROR_CODE_26",
    "CL_ERROR_CODE_27",
    "CL_ERROR_CODE_28",
    "CL_ERROR_CODE_29",
    "CL_INVALID_VALUE",
    "CL_INVALID_DEVICE_TYPE",
    "CL_INVALID_PLATFORM",
    "CL_INVALID_DEVICE",
    "CL_INVALID_CONTEXT",
    "CL_INVALID_QUEUE_PROPERTIES",
    "CL_INVALID_COMMAND_QUEUE",
    "CL_INVALID_HOST_PTR",
    "CL_INVALID_MEM_OBJECT",
    "CL_INVALID_IMAGE_FORMAT_DESCRIPTOR",
    "CL_INVALID_IMAGE_SIZE",
    "CL_INVALID_SAMPLER",
    "CL_INVALID_BINARY",
    "CL_INVALID_BUILD_OPTIONS",
    "CL_INVALID_PROGRAM",
    "CL_INVALID_PROGRAM_EXECUTABLE",
    "CL_INVALID_KERNEL_NAME",
    "CL_INVALID_KERNEL_DEFINITION",
    "CL_INVALID_KERNEL",
    "CL_INVALID_ARG_INDEX",
    "CL_INVALID_ARG_VALUE",
    "CL_INVALID_ARG_SIZE",
    "CL_INVALID_KERNEL_ARGS",
    "CL_INVALID_WORK_DIMENSION",
    "CL_INVALID_WORK_GROUP_SIZE",
    "CL_INVALID_WORK_ITEM_SIZE",
    "CL_INVALID_GLOBAL_OFFSET",
    "CL_INVALID_EVENT_WAIT_LIST",
    "CL_INVALID_EVENT",
    "CL_INVALID_OPERATION",
    "CL_INVALID_GL_OBJECT",
    "CL_INVALID_BUFFER_SIZE",
    "CL_INVALID_MIP_LEVEL",
    "CL_INVALID_GLOBAL_WORK_SIZE",
    "CL_INVALID_PROPERTY",
    "CL_INVALID_IMAGE_DESCRIPTOR",
    "CL_INVALID_COMPILER_OPTIONS",
    "CL_INVALID_LINKER_OPTIONS",
    "CL_INVALID_DEVICE_PARTITION_COUNT",
    "CL_INVALID_PIPE_SIZE",
    "CL_INVALID_DEVICE_QUEUE",
    "CL_INVALID_SPEC_ID",
    "CL_MAX_SIZE_RESTRICTION_EXCEEDED",
};

}  // namespace

QString errorTypeText(int type)
{
    switch (type) {
    case BasicError: return QStringLiteral("Basic error");
    case TrackingError: return QStringLiteral("Tracking error");
    case OpenCLError: return QStringLiteral("OpenCL error");
    case FileIOError: return QStringLiteral("File IO error");
    case OperationError: return QStringLiteral("Operation error");
    default: return QStringLiteral("Unknown error");
    }
}

QString statusName(cl_int status)
{
    if (status > 0 || status < -72) return {};
    return QString::fromLatin1(kStatusNames[size_t(-status)]);
}

Exception::Exception(const QString& function, int line, const QString& message, const QString& detail, int type,
                     const QString& file)
    : ZR_Exception(file.toStdString(), static_cast<unsigned long>(line), detail.toStdString(), message.toStdString()),
      m_type(type), m_function(function)
{
}

Exception::~Exception() = default;

const char* Exception::messageText() const
{
    return message().c_str();
}

int Exception::errorLevel() const
{
    return 1;
}

QString Exception::gpuDescription() const
{
    return QStringLiteral("GPU module error: ") + detail() + QStringLiteral("\n\tFunction: ") + m_function +
           QStringLiteral("\n\tLine: ") + QString::number(line()) + QStringLiteral("\n\tType: ") +
           errorTypeText(m_type);
}

CLException::CLException(const QString& function, int line, cl_int status, const QString& message,
                         const QString& detail, int type)
    : Exception(function, line, message, detail, type, QString()), m_status(status)
{
}

QString CLException::codeText() const
{
    if (m_status > 0 || m_status < -72) return QStringLiteral("CL-UNKNOWN-ERROR-CODE");
    return QStringLiteral("(%1: %2)").arg(m_status).arg(statusName(m_status));
}

int CLException::errorLevel() const
{
    const cl_int s = m_status;
    if (s == 0) return 0;
    if (s > 0 || s < -72 || (s <= -20 && s >= -29)) return 1;
    switch (s) {
    case -1: case -2: case -3: case -11: case -15: case -16: case -17: case -31: case -32: case -33:
    case -66: case -67: case -68: case -71:
        return 3;
    default:
        return (s <= -42 && s >= -48) ? 3 : 2;
    }
}

QString CLException::gpuDescription() const
{
    return QStringLiteral("%1\n\tCode: %2").arg(Exception::gpuDescription(), codeText());
}

void reportException(const Exception& exception)
{
    logMessage(exception.gpuDescription());
}

void logMessage(const QString& text)
{
    Vnt::Logger::instance().log(text.toUtf8().toStdString());
}

}  // namespace GPU
