#include "image/chamfer.h"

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

}  // namespace

Gan_Bool bImageChamferMap(Gan_Image* mask, Gan_Image* map, Gan_Bool inside, unsigned cap, int* maximum)
{
    static const char kName[] = "bImageChamferMap";
    if (!mask || vexa::imgType(mask) != vexa::kTypeBool) {
        VEXA_TRACE_NEW(kName, GAN_ERROR_ILLEGAL_ARGUMENT, kFile);
        return GAN_FALSE;
    }
    const int H = vexa::imgH(mask), W = vexa::imgW(mask);
    Gan_ImageWindow win{0, 0, W, H};
    if (inside && !gan_image_get_active_subwindow(mask, GAN_UINT8_ALIGNMENT, &win)) {
        VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
        return GAN_FALSE;
    }
    Gan_Image* work = vexa::imageCopy(mask);
    if (!work) {
        VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
        return GAN_FALSE;
    }
    Gan_Image* out = vexa::imageFormOrReshape(map, vexa::kFormatGrey, vexa::kTypeUShort, H, W);
    if (!out) {
        vexa::imageFree(work);
        VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
        return GAN_FALSE;
    }
    out->offset_x = mask->offset_x;
    out->offset_y = mask->offset_y;
    const int x0 = win.c0, y0 = win.r0, x1 = win.c0 + win.width, y1 = win.r0 + win.height;

    auto value = [&](int x, int y) -> uint16_t& { return vexa::row<uint16_t>(out, y)[x]; };
    auto inMask = [&](int x, int y) { return vexa::bitGet(mask, y, x); };
    // Unvisited: inside mode a set work bit (a mask pixel), outside mode a clear one.
    auto unvisited = [&](int x, int y) { return vexa::bitGet(work, y, x) == bool(inside); };
    auto markVisited = [&](int x, int y) { vexa::bitSet(work, y, x, !inside); };

    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) value(x, y) = inside ? 0 : (inMask(x, y) ? 0 : kUnreached);
    if (inside)
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                if (inMask(x, y)) value(x, y) = kUnreached;

    Gan_Image* queued = vexa::imageNewBool(H, W, false);
    if (!queued) {
        vexa::imageFree(work);
        if (out != map) vexa::imageFree(out);
        VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
        return GAN_FALSE;
    }
    std::vector<Point> current, next;
    current.reserve(1000);
    next.reserve(1000);

    // Seeds: the pixels next to the other side.
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const bool m = inMask(x, y);
            if (m != bool(inside)) continue;
            bool straight = false, diagonal = false;
            if (inside && (x == 0 || y == 0 || x == W - 1 || y == H - 1)) straight = true;
            for (int k = 0; k < 8 && !straight; ++k) {
                const int nx = x + kNeighbours[k].dx, ny = y + kNeighbours[k].dy;
                if (nx < 0 || ny < 0 || nx >= W || ny >= H) continue;
                if (inMask(nx, ny) != m) {
                    if (k < 4) straight = true;
                    else diagonal = true;
                }
            }
            if (!straight && !diagonal) continue;
            value(x, y) = straight ? 2 : 3;
            current.push_back(Point{x, y});
        }
    for (const Point& p : current) markVisited(p.x, p.y);

    std::mt19937 generator(kChamferRandomSeed);
    while (!current.empty()) {
        next.clear();
        for (size_t n = current.size(); n-- > 0;) {
            const Point p = current[n];
            const unsigned v = value(p.x, p.y);
            for (const Neighbour& nb : kNeighbours) {
                const int nx = p.x + nb.dx, ny = p.y + nb.dy;
                if (nx < 0 || ny < 0 || nx >= W || ny >= H || !unvisited(nx, ny)) continue;
                uint16_t& M = value(nx, ny);
                bool append;
                if (M == kUnreached) append = (generator() % 255u) <= 127u;
                else append = !vexa::bitGet(queued, ny, nx);
                if (append) {
                    next.push_back(Point{nx, ny});
                    vexa::bitSet(queued, ny, nx, true);
                }
                const unsigned candidate = v + nb.step;
                if (candidate < M) M = uint16_t(candidate < kUnreached ? candidate : kUnreached - 1);
            }
        }
        for (size_t n = current.size(); n-- > 0;) {
            const Point p = current[n];
            for (const Neighbour& nb : kNeighbours) {
                const int nx = p.x + nb.dx, ny = p.y + nb.dy;
                if (nx < 0 || ny < 0 || nx >= W || ny >= H || !unvisited(nx, ny)) continue;
                if (vexa::bitGet(queued, ny, nx)) markVisited(nx, ny);
                else value(nx, ny) = kUnreached;
            }
        }
        current.swap(next);
    }
    vexa::imageFree(queued);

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
    if (out != map) vexa::imageFree(out);
    vexa::imageFree(work);
    return GAN_TRUE;
}
