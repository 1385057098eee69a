// Arbitrary bytes as an enciphered file and as clip-description text: opening and reading never crash,
// never deliver more than asked and never more than the body holds; the description never takes a
// non-finite number or an enumeration out of range.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <QByteArray>
#include <QString>

#include "parameters/ZR_BaseClipInfo.h"
#include "support/EncryptedFile.h"
#include "testsupport/TempDir.h"

namespace {

// The settings store and logs live in a temporary HOME for the whole run.
struct TemporaryHome {
    std::string path;
    TemporaryHome()
    {
        path = dorvixtest::makeTemporaryFolder("vexacore-fuzz");
        setenv("HOME", path.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (path + "/config").c_str(), 1);
        setenv("XDG_STATE_HOME", (path + "/state").c_str(), 1);
    }
    ~TemporaryHome()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};
TemporaryHome g_home;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string file = g_home.path + "/input.enc";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    Vnt::EncryptedFile<QFile> device(QString::fromStdString(file));
    if (device.open(QIODevice::ReadOnly)) {
        const qint64 step = size ? qint64(data[0] % 37) + 1 : 1;
        char* buffer = static_cast<char*>(std::malloc(size_t(step)));
        qint64 total = 0, n;
        while ((n = device.read(buffer, step)) > 0) {
            if (n > step) std::abort();
            total += n;
        }
        std::free(buffer);
        if (total > qint64(size)) std::abort();
        device.close();
    }

    ZR_BaseClipInfo clip;
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
    for (const QString& line : text.split(QLatin1Char('\n'))) clip.read(line, Prm::ProjectFileVersion());
    // Whatever the text, the description holds only finite numbers and enumerations in range.
    const double reals[] = {clip.FrameRate,  clip.Film.FilmBackWidth, clip.Film.FilmBackHeight, clip.AspectRatio,
                            clip.PixelAspectRatio, clip.ViewOriginX, clip.ViewOriginY,          clip.ViewZoom};
    for (double r : reals)
        if (!std::isfinite(r)) std::abort();
    if (int(clip.eInterlaceMode) < 0 || int(clip.eInterlaceMode) > ZR_BaseClipInfo::kLastInterlaceMode ||
        int(clip.ProxyScale) < 0 || int(clip.ProxyScale) > ZR_BaseClipInfo::kLastProxyScale)
        std::abort();
    // The placeholders keep whatever they took; give them a target so they stay quiet.
    clip.ClipLengthPlaceholder->target = clip.ClipModeBeforePlaceholder->target =
        clip.ClipModeAfterPlaceholder->target = clip.SplitViewsPlaceholder->target = clip.ownedParameters()[4];
    return 0;
}
