// The process-wide object of host hook slots. The library fills every slot with its default at start-up
// and never replaces one; the only slot it consults is utilityMode, which the GPU utilities read once
// when they are set up.
#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace ZR {

class Callbacks {
public:
    static Callbacks& instance();
    virtual ~Callbacks();

    // Slot 40 called with slot 41; 1 (the default) once the slots are gone at exit.
    int utilityMode() const;

    std::shared_ptr<void> owner;                       // 1
    void* pointer2 = nullptr;                          // 2
    std::function<void()> function3;                   // 3
    std::function<void()> function4;                   // 4
    void* pointer5 = nullptr;                          // 5
    std::pair<void*, void*> (*pair6)() = &zeroPair;    // 6
    void (*functions7to10[4])() = {&nothing, &nothing, &nothing, &nothing};
    void* pointers11to26[16] = {};
    void* pointers27to39[13] = {};
    int (*utilityModeHook)(void*) = &defaultUtilityMode;  // 40
    void* utilityModeValue = nullptr;                     // 41
    bool flag42 = true;                                   // 42

private:
    Callbacks() = default;
    static std::pair<void*, void*> zeroPair() { return {nullptr, nullptr}; }
    static void nothing() {}
    static int defaultUtilityMode(void*) { return 1; }
};

}  // namespace ZR
