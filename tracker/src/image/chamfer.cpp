#include "image/chamfer.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <random>
#include <vector>

static const char* const kFile = "image/chamfer";

namespace {

constexpr uint16_t kUnreached = 65535;

struct Point {
    int x, y;
};

struct Neighbour {
    int dx, dy;
    unsigned step;
};

// Visit order: up, left, right, down, then the diagonals.
const Neighbour kNeighbours[8] = {{0, -1, 2}, {-1, 0, 2}, {1, 0, 2}, {0, 1, 2},
                                  {-1, -1, 3}, {1, -1, 3}, {-1, 1, 3}, {1, 1, 3}};

// The last map a thread made, with what it was made from: a region's mask comes back at every frame
// and level, and the map is a function of the mask's bits, the mode and the cap alone (the
// tie-break generator starts from its seed at every call).
struct KeptMap {
    int W = -1, H = -1;
    bool inside = false, withMaximum = false;
    unsigned cap = 0;
    int maximum = 0;
    std::vector<uint32_t> bits;  // per row, the words of the mask's W bits (unused bits cleared)
    std::vector<uint16_t> map;
};

constexpr size_t kKeptMapPixels = size_t(1) << 16;

// The mask's bits as KeptMap keeps them.
void maskBits(const Gan_Image* mask, int W, int H, std::vector<uint32_t>& bits)
{
    const size_t words = (size_t(W) + 31) / 32;
    bits.resize(words * size_t(H));
    const uint32_t last = W % 32 ? (uint32_t(1) << (W % 32)) - 1u : ~uint32_t(0);
    for (int y = 0; y < H; ++y) {
        const uint32_t* row = vexa::bitRow(mask, y);
        uint32_t* to = bits.data() + size_t(y) * words;
        std::copy_n(row, words, to);
        if (words) to[words - 1] &= last;
    }
}

// Whether the mask's bits are the kept ones, read in place.
bool sameBits(const Gan_Image* mask, int W, int H, const std::vector<uint32_t>& bits)
{
    const size_t words = (size_t(W) + 31) / 32;
    if (bits.size() != words * size_t(H)) return false;
    if (words == 0) return true;
    const uint32_t last = W % 32 ? (uint32_t(1) << (W % 32)) - 1u : ~uint32_t(0);
    for (int y = 0; y < H; ++y) {
        const uint32_t* row = vexa::bitRow(mask, y);
        const uint32_t* kept = bits.data() + size_t(y) * words;
        if (!std::equal(row, row + words - 1, kept) || (row[words - 1] & last) != kept[words - 1]) return false;
    }
    return true;
}

// The map (or a new image) shaped and placed as the mask; null with a trace record on failure.
Gan_Image* formMap(const Gan_Image* mask, Gan_Image* map, const char* name)
{
    Gan_Image* out =
        vexa::imageFormOrReshape(map, vexa::kFormatGrey, vexa::kTypeUShort, vexa::imgH(mask), vexa::imgW(mask));
    if (!out) {
        VEXA_TRACE_ADD(name, GAN_ERROR_FAILURE, kFile);
        return nullptr;
    }
    out->offset_x = mask->offset_x;
    out->offset_y = mask->offset_y;
    return out;
}

}  // namespace

Gan_Bool bImageChamferMap(Gan_Image* mask, Gan_Image* map, Gan_Bool inside, unsigned cap, int* maximum)
{
    static const char kName[] = "bImageChamferMap";
    if (!mask || vexa::imgType(mask) != vexa::kTypeBool) {
        VEXA_TRACE_NEW(kName, GAN_ERROR_ILLEGAL_ARGUMENT, kFile);
        return GAN_FALSE;
    }
    const int H = vexa::imgH(mask), W = vexa::imgW(mask);
    thread_local KeptMap kept;
    const bool keep = size_t(W) * size_t(H) <= kKeptMapPixels;
    if (keep) {
        if (kept.W == W && kept.H == H && kept.inside == bool(inside) && kept.cap == cap &&
            kept.withMaximum == (maximum != nullptr) && sameBits(mask, W, H, kept.bits)) {
            if (map) {
                Gan_Image* out = formMap(mask, map, kName);
                if (!out) return GAN_FALSE;
                for (int y = 0; y < H; ++y)
                    std::copy_n(kept.map.data() + size_t(y) * size_t(W), W, vexa::row<uint16_t>(out, y));
            }
            if (maximum) *maximum = kept.maximum;
            return GAN_TRUE;
        }
    }
    Gan_ImageWindow win{0, 0, W, H};
    if (inside && !gan_image_get_active_subwindow(mask, GAN_UINT8_ALIGNMENT, &win)) {
        VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
        return GAN_FALSE;
    }
    Gan_Image* out = formMap(mask, map, kName);
    if (!out) return GAN_FALSE;
    const int x0 = win.c0, y0 = win.r0, x1 = win.c0 + win.width, y1 = win.r0 + win.height;

    // One state byte a pixel, with a border of visited pixels so that the waves need no bounds
    // tests: the border is never unvisited, which is what the image's edge means to them.
    constexpr uint8_t kUnvisited = 1, kQueued = 2, kMask = 4;
    const int P = W + 2;
    std::vector<uint8_t> state(size_t(P) * size_t(H + 2), 0);
    auto at = [&](int x, int y) { return size_t(y + 1) * size_t(P) + size_t(x + 1); };
    // A mask pixel lies inside the window (the mask's active part), so inside mode starts every mask
    // pixel unreached and the rest at 0; outside mode the reverse.
    for (int y = 0; y < H; ++y) {
        const uint32_t* words = vexa::bitRow(mask, y);
        uint8_t* st = &state[at(0, y)];
        uint16_t* v = vexa::row<uint16_t>(out, y);
        for (int x = 0; x < W; ++x) {
            const bool m = (words[x >> 5] >> (x & 31)) & 1u;
            // Unvisited: inside mode a mask pixel, outside mode one off the mask.
            st[x] = uint8_t((m ? kMask : 0) | (m == bool(inside) ? kUnvisited : 0));
            v[x] = m == bool(inside) ? kUnreached : 0;
        }
    }
    ptrdiff_t offset[8];
    for (int k = 0; k < 8; ++k) offset[k] = ptrdiff_t(kNeighbours[k].dy) * P + kNeighbours[k].dx;

    auto value = [&](int x, int y) -> uint16_t& { return vexa::row<uint16_t>(out, y)[x]; };

    std::vector<Point> current, next;
    current.reserve(1000);
    next.reserve(1000);

    // Seeds: the pixels next to the other side. Away from the image's edge, a pixel whose eight
    // neighbours are all on its side is none, which a vector pass over the row tells first.
    std::vector<uint8_t> differs(size_t(std::max(x1 - x0, 0)));
    for (int y = y0; y < y1; ++y) {
        const uint8_t* row = &state[at(x0, y)];
        for (int i = 0; i < x1 - x0; ++i) {
            const uint8_t* st = row + i;
            uint8_t d = 0;
            for (int k = 0; k < 8; ++k) d |= uint8_t(st[offset[k]] ^ st[0]);
            differs[size_t(i)] = uint8_t(d & kMask);
        }
        for (int x = x0; x < x1; ++x) {
            const uint8_t* st = &state[at(x, y)];
            const bool m = (*st & kMask) != 0;
            if (m != bool(inside)) continue;
            const bool edge = x == 0 || y == 0 || x == W - 1 || y == H - 1;
            if (!edge && !differs[size_t(x - x0)]) continue;
            bool straight = false, diagonal = false;
            if (inside && edge) straight = true;
            for (int k = 0; k < 8 && !straight; ++k) {
                if (edge) {
                    const int nx = x + kNeighbours[k].dx, ny = y + kNeighbours[k].dy;
                    if (nx < 0 || ny < 0 || nx >= W || ny >= H) continue;
                }
                if (((st[offset[k]] & kMask) != 0) != m) {
                    if (k < 4) straight = true;
                    else diagonal = true;
                }
            }
            if (!straight && !diagonal) continue;
            value(x, y) = straight ? 2 : 3;
            current.push_back(Point{x, y});
        }
    }
    for (const Point& p : current) state[at(p.x, p.y)] &= uint8_t(~kUnvisited);

    // Every value a wave sets exceeds its front's least value by at least 2, and whatever is left
    // unvisited stays unreached: once the front's least value + 2 passes a cap, the capped map is
    // final (the full run would only set values the cap then replaces).
    const bool stopAtCap = cap != 0 && cap < kUnreached && !maximum;
    std::mt19937 generator(kChamferRandomSeed);
    while (!current.empty()) {
        if (stopAtCap) {
            unsigned least = kUnreached;
            for (const Point& p : current) least = std::min<unsigned>(least, value(p.x, p.y));
            if (least + 2 > cap) break;
        }
        next.clear();
        for (size_t n = current.size(); n-- > 0;) {
            const Point p = current[n];
            const unsigned v = value(p.x, p.y);
            uint8_t* st = &state[at(p.x, p.y)];
            for (int k = 0; k < 8; ++k) {
                uint8_t& s = st[offset[k]];
                if (!(s & kUnvisited)) continue;
                const int nx = p.x + kNeighbours[k].dx, ny = p.y + kNeighbours[k].dy;
                uint16_t& M = value(nx, ny);
                bool append;
                if (M == kUnreached) append = (generator() % 255u) <= 127u;
                else append = !(s & kQueued);
                if (append) {
                    next.push_back(Point{nx, ny});
                    s |= kQueued;
                }
                const unsigned candidate = v + kNeighbours[k].step;
                if (candidate < M) M = uint16_t(candidate < kUnreached ? candidate : kUnreached - 1);
            }
        }
        for (size_t n = current.size(); n-- > 0;) {
            const Point p = current[n];
            uint8_t* st = &state[at(p.x, p.y)];
            for (int k = 0; k < 8; ++k) {
                uint8_t& s = st[offset[k]];
                if (!(s & kUnvisited)) continue;
                if (s & kQueued) s &= uint8_t(~kUnvisited);
                else value(p.x + kNeighbours[k].dx, p.y + kNeighbours[k].dy) = kUnreached;
            }
        }
        current.swap(next);
    }

    if (maximum) {
        unsigned m = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                if (value(x, y) > m) m = value(x, y);
        *maximum = int(m);
    }
    if (cap != 0)
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                if (value(x, y) > cap) value(x, y) = uint16_t(cap < kUnreached ? cap : kUnreached);
    if (keep) {
        kept.W = -1;  // stays unusable if the copy below throws
        kept.map.resize(size_t(W) * size_t(H));
        for (int y = 0; y < H; ++y)
            std::copy_n(vexa::row<uint16_t>(out, y), W, kept.map.data() + size_t(y) * size_t(W));
        maskBits(mask, W, H, kept.bits);
        kept.H = H;
        kept.inside = bool(inside);
        kept.cap = cap;
        kept.withMaximum = maximum != nullptr;
        kept.maximum = maximum ? *maximum : 0;
        kept.W = W;
    }
    if (out != map) vexa::imageFree(out);
    return GAN_TRUE;
}
