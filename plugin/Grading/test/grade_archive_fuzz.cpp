// Grade archives from project files and other instances: any bytes give a grade or an error, and a
// grade that loads can be evaluated and written again.
#include <cstddef>
#include <cstdint>

#include "grading/CGRGroupEffect.h"
#include "grading/CGRLog.h"
#include "grading/CGRRenderer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        cgr::setLogSink([](const std::string&) {});
        ComQuenlarFxCGRRenderer::setMaxThreadCount(1);
        return true;
    }();
    (void)quiet;
    const fnd::Data bytes(data, data + size);
    auto reader = ComQuenlarFxCGRUnarchiver::unarchiverWithData(&bytes);
    if (!reader) return 0;
    std::vector<CGREffectPtr> roots;
    for (const auto& [name, root] : reader->effects()) roots.push_back(root);
    if (roots.empty()) return 0;
    auto transformer = ComQuenlarFxCGRArrayColorTransformer::initWithEffects(&roots, {});
    auto cube = ComQuenlarFxCGRRenderer::colorCubeWithSize(3, transformer, nullptr);
    (void)cube;
    auto again = ComQuenlarFxCGRArchiver::archiverWithEffects(&reader->effects());
    (void)again;
    return 0;
}
