// Start-up of the GPU tracker: building its context, device programs and the common backend from source
// (an empty program cache, PoCL's own kernel cache off) against loading the same programs from the
// library's program cache. Counters: cold_ms, warm_ms and warm_over_cold (the cache's gain as a ratio).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <QString>

#include "GPU/Tracker/Tracker.h"
#include "support/Settings.h"

namespace {

using Clock = std::chrono::steady_clock;

// Before any OpenCL call of the process: PoCL would otherwise answer "cold" builds from its own cache.
const bool g_poclCacheOff = [] {
    setenv("POCL_KERNEL_CACHE", "0", 1);
    return true;
}();

double startMilliseconds()
{
    const auto t0 = Clock::now();
    GPU::Tracker tracker(QStringLiteral(":/GPU/Tracker/CL"), 0, 0, 0, 1, 0, 1);
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void BM_GpuTrackerStartColdVsWarm(benchmark::State& state)
{
    (void)g_poclCacheOff;
    Vnt::Settings::setAllowUnsupportedGPUDevices(true, true);
    const std::string base = (std::filesystem::temp_directory_path() / ("vexa-gpu-bench-" + std::to_string(::getpid()))).string();
    double cold = 0, warm = 0;
    int runs = 0;
    for (auto _ : state) {
        const std::string folder = base + "/" + std::to_string(runs);
        std::filesystem::create_directories(folder);
        Vnt::Settings::setOverride(QLatin1String(Vnt::SettingsKeys::FileCacheFolder), QString::fromStdString(folder));
        try {
            cold += startMilliseconds();  // compiles every program and fills the cache
            warm += startMilliseconds();  // loads them back
        } catch (const GPU::Exception& e) {
            state.SkipWithError(e.messageText());
            break;
        }
        ++runs;
    }
    Vnt::Settings::setOverride(QLatin1String(Vnt::SettingsKeys::FileCacheFolder), QVariant());
    std::filesystem::remove_all(base);
    if (runs) {
        state.counters["cold_ms"] = cold / runs;
        state.counters["warm_ms"] = warm / runs;
        state.counters["warm_over_cold"] = warm / cold;
    }
}

}  // namespace

BENCHMARK(BM_GpuTrackerStartColdVsWarm)->Iterations(2)->Unit(benchmark::kMillisecond);
