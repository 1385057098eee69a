// Texts that cross the library boundary live in the library's heap, so a string made on one side can be
// grown or freed on the other.
#pragma once

#include <cstddef>
#include <new>
#include <string>

namespace Vexa {

// The library's ordinary heap; every library string allocates and frees through these two.
void* vexaAlloc(unsigned long size);
void vexaFree(void* pointer);

template <typename T>
struct Allocator {
    using value_type = T;

    Allocator() noexcept = default;
    template <typename U>
    Allocator(const Allocator<U>&) noexcept {}

    T* allocate(std::size_t n)
    {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        void* p = vexaAlloc(static_cast<unsigned long>(n * sizeof(T)));
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { vexaFree(p); }

    template <typename U>
    bool operator==(const Allocator<U>&) const noexcept { return true; }
    template <typename U>
    bool operator!=(const Allocator<U>&) const noexcept { return false; }
};

using String = std::basic_string<char, std::char_traits<char>, Allocator<char>>;

}  // namespace Vexa
