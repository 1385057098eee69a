// Shared handle to a Gandalf image. The reference count lives in the image record itself, so handles
// made independently from one raw pointer agree on it. A release hook decides what happens to the image
// when its last handle goes (without one, the record's own free entry is used); a count hook hears
// when the image becomes shared by a second handle and when it returns to one.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <type_traits>
#include <utility>

#include <gandalf/gan_image.h>

namespace Vnt {
namespace detail {

template <typename ImageT>
class GanImage_Ptr {
    static_assert(std::is_same_v<std::remove_const_t<ImageT>, Gan_Image>, "a handle holds a Gan_Image");
    template <typename>
    friend class GanImage_Ptr;

public:
    using ReleaseHook = std::function<void(ImageT*)>;
    using CountHook = std::function<void(int64_t oldCount, int64_t newCount)>;

    GanImage_Ptr() noexcept = default;

    // Adopts the image: its count goes up by one; the last handle frees it through the record's own
    // free entry.
    explicit GanImage_Ptr(ImageT* image) noexcept : m_image(image)
    {
        if (m_image) increment();
    }

    GanImage_Ptr(ImageT* image, ReleaseHook release) : m_image(image), m_release(std::move(release))
    {
        if (m_image) increment();
    }

    GanImage_Ptr(const GanImage_Ptr& other) noexcept : m_image(other.m_image), m_release(other.m_release),
                                                       m_countChanged(other.m_countChanged)
    {
        copied();
    }

    // A mutable handle converts to a const one.
    template <typename OtherT, typename = std::enable_if_t<std::is_convertible_v<OtherT*, ImageT*> &&
                                                           !std::is_same_v<OtherT, ImageT>>>
    GanImage_Ptr(const GanImage_Ptr<OtherT>& other) noexcept : m_image(other.m_image)
    {
        try {
            if (other.m_release) {
                auto release = other.m_release;
                m_release = [release](ImageT* image) { release(const_cast<OtherT*>(image)); };
            }
            m_countChanged = other.m_countChanged;
        } catch (...) {
            std::abort();  // hook copies that throw end the process, as a failing hook does
        }
        copied();
    }

    // Moving hands the reference over without touching the count.
    GanImage_Ptr(GanImage_Ptr&& other) noexcept : m_image(std::exchange(other.m_image, nullptr)),
                                                  m_release(std::move(other.m_release)),
                                                  m_countChanged(std::move(other.m_countChanged))
    {
    }

    ~GanImage_Ptr() noexcept { drop(); }

    GanImage_Ptr& operator=(GanImage_Ptr other) noexcept
    {
        swap(other);
        return *this;
    }

    void swap(GanImage_Ptr& other) noexcept
    {
        std::swap(m_image, other.m_image);
        swapHooks(other);
    }
    // Exchanges both hooks with the other handle's.
    void swapHooks(GanImage_Ptr& other) noexcept
    {
        m_release.swap(other.m_release);
        m_countChanged.swap(other.m_countChanged);
    }

    void reset() noexcept { GanImage_Ptr().swap(*this); }
    void setCountChanged(CountHook hook) { m_countChanged = std::move(hook); }

    ImageT* get() const noexcept { return m_image; }
    ImageT* operator->() const noexcept { return m_image; }
    ImageT& operator*() const noexcept { return *m_image; }
    explicit operator bool() const noexcept { return m_image != nullptr; }
    int32_t useCount() const noexcept
    {
        return m_image ? __atomic_load_n(&countOf(m_image), __ATOMIC_ACQUIRE) : 0;
    }

private:
    static int32_t& countOf(ImageT* image) noexcept { return const_cast<Gan_Image*>(image)->ref_count; }

    int32_t increment() noexcept { return __atomic_fetch_add(&countOf(m_image), 1, __ATOMIC_ACQ_REL); }

    void copied() noexcept
    {
        if (!m_image) return;
        const int32_t old = increment();
        if (old == 1 && m_countChanged) m_countChanged(1, 2);
    }

    void drop() noexcept
    {
        if (!m_image) return;
        const int32_t old = __atomic_fetch_sub(&countOf(m_image), 1, __ATOMIC_ACQ_REL);
        if (old == 2 && m_countChanged) m_countChanged(2, 1);
        if (old == 1) {
            if (m_release)
                m_release(m_image);
            else if (m_image->image_free)
                m_image->image_free(const_cast<Gan_Image*>(m_image));
        }
        m_image = nullptr;
    }

    ImageT* m_image = nullptr;
    ReleaseHook m_release;
    CountHook m_countChanged;
};

}  // namespace detail

using GanImagePtr = detail::GanImage_Ptr<Gan_Image>;
using GanImageCPtr = detail::GanImage_Ptr<const Gan_Image>;

// A release hook that leaves the image to its owner.
inline void keepImage(const Gan_Image*) {}

}  // namespace Vnt
