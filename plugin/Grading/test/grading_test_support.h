// Helpers shared by the grading tests: captured log lines, external tools, temporary files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "grading/CGRLog.h"

namespace gradingtest {

// Captures the grading log while alive.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    const std::vector<std::string>& lines() const { return lines_; }
    bool contains(const std::string& text) const;
    void clear() { lines_.clear(); }

private:
    std::vector<std::string> lines_;
};

// Runs a shell command; its standard output, or none when it could not run or exited non-zero.
std::optional<std::string> run(const std::string& command);
bool haveTool(const std::string& name);
// A fresh temporary folder for this test process.
std::string tempDir();
void writeText(const std::string& path, const std::string& text);

}  // namespace gradingtest
