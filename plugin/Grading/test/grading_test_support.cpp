/*
 * Support code for grading tests: it captures log lines, runs shell commands, provides a scratch
 * folder and defines a simple gain effect. The effect holds its settings and hands them to a
 * transformer, which does the pixel arithmetic. The log sink, the scratch folder and the class
 * registration are process-wide state, so tests in one process share them.
 */
#include "grading_test_support.h"
#include "testsupport/TempDir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace gradingtest {

LogCapture::LogCapture() {
    // The sink holds a raw pointer to this object, so it must be reset before lines_ is destroyed;
    // the destructor does that.
    cgr::setLogSink([this](const std::string& line) { lines_.push_back(line); });
}

LogCapture::~LogCapture() { cgr::resetLogSink(); }

bool LogCapture::contains(const std::string& text) const {
    for (const auto& l : lines_) {
        if (l.find(text) != std::string::npos) return true;
    }
    return false;
}

std::optional<std::string> run(const std::string& command) {
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return std::nullopt;
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = pclose(p);
    // Output counts only after a normal exit with status 0; a signal or non-zero status discards
    // what was read.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

bool haveTool(const std::string& name) {
    // The tool's path goes to /dev/null, so only the echo can print. A failed lookup becomes an
    // empty string, where find returns npos, not 0.
    return run("command -v " + name + " >/dev/null 2>&1 && echo yes").value_or("").find("yes") == 0;
}

namespace {
// Removed with everything in it when the test process ends.
struct TempDir {
    std::string path;
    TempDir() {
        path = dorvixtest::makeTemporaryFolder("grading-test");
    }
    ~TempDir() {
        // The error_code overload reports failure without throwing a filesystem error out of the
        // destructor.
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};
}  // namespace

std::string tempDir() {
    // Created on the first call; later calls return the same folder.
    static TempDir dir;
    return dir.path;
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

}  // namespace gradingtest

#include <mutex>

#include "grading_fixtures.h"

namespace {
class GainTransformer : public ComQuenlarFxCGRColorTransformer {
public:
    GainTransformer(double gain, double mix, bool mask) : gain_(gain), mask_(mask) { mix_ = mix; }
    void _transformCGRColor(CGRColor* colors, CGRColorRange range) const override {
        // Location 2 with length 3 changes entries 2, 3 and 4. Results are not clamped: 0.75 at
        // gain 2 becomes 1.5.
        for (std::size_t k = range.location; k < range.location + range.length; ++k) {
            colors[k].red = static_cast<float>(colors[k].red * gain_);
            colors[k].green = static_cast<float>(colors[k].green * gain_);
            colors[k].blue = static_cast<float>(colors[k].blue * gain_);
        }
    }
    bool maskMode() const override { return mask_; }

private:
    double gain_;
    bool mask_;
};
}  // namespace

std::shared_ptr<TestGainEffect> TestGainEffect::make(const std::string& title, double gain, bool mask) {
    auto e = std::make_shared<TestGainEffect>();
    e->setTitle(title);
    e->gain = gain;
    e->mask = mask;
    return e;
}

CGRColorTransformerPtr TestGainEffect::createColorTransformerWithOptions(const fnd::Dictionary&) const {
    // The transformer copies these values, so later changes to the effect do not reach it.
    return std::make_shared<GainTransformer>(gain, mix(), mask);
}

void TestGainEffect::encodeWithCoder(fnd::Coder& coder) const {
    ComQuenlarFxCGREffect::encodeWithCoder(coder);
    coder.encodeDouble(gain, "gain");
}

void TestGainEffect::initWithCoder(fnd::Coder& coder) {
    ComQuenlarFxCGREffect::initWithCoder(coder);
    gain = coder.decodeDoubleForKey("gain");
}

bool TestGainEffect::getProperty(const std::string& key, fnd::Value& out) const {
    if (key == "gain") {
        out = gain;
        return true;
    }
    return ComQuenlarFxCGREffect::getProperty(key, out);
}

bool TestGainEffect::setProperty(const std::string& key, const fnd::Value& value) {
    if (key == "gain") {
        gain = value.doubleValue();
        return true;
    }
    return ComQuenlarFxCGREffect::setProperty(key, value);
}

void TestGainEffect::copyInto(ComQuenlarFxCGREffect& target) const {
    ComQuenlarFxCGREffect::copyInto(target);
    // The cast is unchecked: target must really be a TestGainEffect.
    static_cast<TestGainEffect&>(target).gain = gain;
    static_cast<TestGainEffect&>(target).mask = mask;
}

void registerTestClasses() {
    static std::once_flag once;
    std::call_once(once, [] {
        cgr::ensureGradingClassesRegistered();
        cgr::registerGradingClass<TestGainEffect>("TestGainEffect");
    });
}
