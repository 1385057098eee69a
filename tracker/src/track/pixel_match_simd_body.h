// The vector copy of the grey-block evaluation, included once per instruction set inside a
// namespace that defines N (float lanes), VF/VI (N floats/ints), VFH/VIH (their halves), gatherF,
// gatherI (masked; masked-off lanes read zero), toDouble, toWide (a half's lanes widened), lowHalf, highHalf, laneIndex, pick2 (a lane of two
// vectors), laneMin, anySet, kSpanReads (whether row spans replace the gathers), PM_LOADED_PAIRS (defined
// when loadPairRows replaces the pair gathers) and the PM_HELPER /
// PM_KERNEL attributes. Each operation is the portable copy's, in its order and precision.
// No include guard: included on purpose more than once.

typedef double VD __attribute__((vector_size(N * 4)));
typedef long long VL __attribute__((vector_size(N * 4)));
typedef unsigned VU __attribute__((vector_size(N * 4)));
constexpr int NH = N / 2;

PM_HELPER VF splatF(float s) { return VF{} + s; }
PM_HELPER VI splatI(int s) { return VI{} + s; }
PM_HELPER VD splatD(double s) { return VD{} + s; }
PM_HELPER VF absF(VF v) { return VF(VI(v) & 0x7fffffff); }
PM_HELPER VI floorOf(VF x)
{
    const VI t = __builtin_convertvector(x, VI);
    return t + (__builtin_convertvector(t, VF) > x);
}
typedef unsigned long long VUL __attribute__((vector_size(N * 4)));

// base[idx] and base[idx + 1] per lane, as one eight-byte read each.
PM_HELPER void readPairs(const float* base, VI idx, VI m, VF& first, VF& second)
{
    const VL g0 = gather64(base, lowHalf(idx), lowHalf(m)), g1 = gather64(base, highHalf(idx), highHalf(m));
    VF f0, f1;
    std::memcpy(&f0, &g0, sizeof f0);
    std::memcpy(&f1, &g1, sizeof f1);
    first = evens(f0, f1);
    second = odds(f0, f1);
}

// The concatenation of 2T vectors from S on, at j per lane.
template <int T>
PM_HELPER VF lookup(const VF* S, VI j)
{
    const VF low = pick2(S[0], S[1], j);
    if (T == 1) return low;
    const VF mid = j < 2 * N ? low : pick2(S[2], S[3], j);
    return T == 2 ? mid : j < 4 * N ? mid : pick2(S[4], S[5], j);
}

// The four pixels of each lane's bilinear read, picked from row spans read whole: w floats (N or
// 2N) from column s0 of each row from r0 on, where a lane's top-left pixel is entry j = (r - r0) w +
// (c - s0) of the rows laid end to end. The rows' first 2T N floats must hold every lane's top
// row. Rows past the window's last are read as the last: no lane picks them.
template <int w, int T>
PM_HELPER void readSpans(const float* win, int step, int Hh, int r0, int s0, VI j, VF& pa, VF& pb, VF& pd,
                         VF& pe)
{
    constexpr int per = w / N;
    VF S[2 * T + per];
    for (int k = 0; k < 2 * T + per; ++k)
        std::memcpy(&S[k], win + size_t(std::min(r0 + k / per, Hh - 1)) * size_t(step) + size_t(s0 + k % per * N),
                    sizeof S[k]);
    pa = lookup<T>(S, j);
    pb = lookup<T>(S, j + 1);
    pd = lookup<T>(S + per, j);
    pe = lookup<T>(S + per, j + 1);
}

// How a vector reads the window's four pixels per lane in bounds: from row spans read whole where
// the lanes' pixels lie in few rows and a narrow span of columns (a block's rows at a warp near the
// identity), else gathered; planned when the vector is warped, so that the reads need not wait for
// the plan.
enum ReadWay { READ_GATHER, READ_NONE, READ_N1, READ_N2, READ_N3, READ_2N1, READ_2N2 };
struct ReadPlan {
    VI j;  // a lane's top-left pixel in the spans (see readSpans)
    int r0, s0, way;
};

PM_HELPER void planRead(int W, VI r, VI c, VI bounds, ReadPlan& p)
{
    p.way = READ_GATHER;
    if (!kSpanReads) return;
    const int r0 = laneMin(bounds ? r : splatI(INT_MAX));
    if (r0 == INT_MAX) {
        p.way = READ_NONE;
        return;
    }
    const int c0 = laneMin(bounds ? c : splatI(INT_MAX));
    const VU dr = VU(bounds & (r - r0)), dc = VU(bounds & (c - c0));
    // Each lane reads columns c and c + 1.
    const bool narrow = !anySet(VI(dc > unsigned(N - 2))), wide = !anySet(VI(dc > unsigned(2 * N - 2)));
    const bool oneRow = !anySet(VI(dr)), twoRows = !anySet(VI(dr > 1u)), fourRows = !anySet(VI(dr > 3u));
    p.r0 = r0;
    if (narrow && W >= N && !anySet(VI(dr > 5u))) {
        // A span that starts past W - N is moved back: its columns still hold every lane's two.
        p.s0 = std::min(c0, W - N);
        p.j = bounds & (VI(dr) * N + (c - p.s0));
        p.way = twoRows ? READ_N1 : fourRows ? READ_N2 : READ_N3;
    } else if (wide && W >= 2 * N && twoRows) {
        p.s0 = std::min(c0, W - 2 * N);
        p.j = bounds & (VI(dr) * (2 * N) + (c - p.s0));
        p.way = oneRow ? READ_2N1 : READ_2N2;
    }
}

// The window's four pixels per lane in bounds (others read as any value, which no row uses).
PM_HELPER void readWindow(const VectorWindow& w, int Hh, const ReadPlan& p, VI r, VI c, VI bounds, VF& pa, VF& pb,
                          VF& pd, VF& pe)
{
    switch (kSpanReads ? p.way : READ_GATHER) {
        case READ_NONE: pa = pb = pd = pe = VF{}; return;
        case READ_N1: readSpans<N, 1>(w.win, w.winStep, Hh, p.r0, p.s0, p.j, pa, pb, pd, pe); return;
        case READ_N2: readSpans<N, 2>(w.win, w.winStep, Hh, p.r0, p.s0, p.j, pa, pb, pd, pe); return;
        case READ_N3: readSpans<N, 3>(w.win, w.winStep, Hh, p.r0, p.s0, p.j, pa, pb, pd, pe); return;
        case READ_2N1: readSpans<2 * N, 1>(w.win, w.winStep, Hh, p.r0, p.s0, p.j, pa, pb, pd, pe); return;
        case READ_2N2: readSpans<2 * N, 2>(w.win, w.winStep, Hh, p.r0, p.s0, p.j, pa, pb, pd, pe); return;
        default: {
            // Lanes out of bounds read the first pixels: every lane's offset is a valid one.
            const VI o = (bounds & r) * w.winStep + (bounds & c);
#ifdef PM_LOADED_PAIRS
            loadPairRows(w.win, o, w.winStep, pa, pb, pd, pe);
#else
            readPairs(w.win, o, bounds, pa, pb);
            readPairs(w.win, o + w.winStep, bounds, pd, pe);
#endif
        }
    }
}

// Bits c and c + 1 of mask rows r and r + 1 all set, per lane. One eight-byte read per row covers
// both bits: it starts at the word holding c, or one word before it in a row's last word.
PM_HELPER VI maskPairs(const int* mask, int step, int words, VI r, VI c, VI m)
{
    const VI wc = (c >> 5) < words - 2 ? (c >> 5) : splatI(words - 2);
    const VI w0 = r * step + wc, sh = c - (wc << 5);
    VIH half[2];
    for (int k = 0; k < 2; ++k) {
        const VIH wk = k ? highHalf(w0) : lowHalf(w0), mk = k ? highHalf(m) : lowHalf(m);
        const VUL both = VUL(gather64(mask, wk, mk)) & VUL(gather64(mask, wk + step, mk));
        const VUL s = VUL(__builtin_convertvector(k ? highHalf(sh) : lowHalf(sh), VL));
        half[k] = __builtin_convertvector(VL((both >> s) & 3u), VIH);
    }
    return joinHalves(half[0], half[1]) == 3;
}

// A chunk's results, by column, for the row writer.
struct Chunk {
    alignas(64) double h[N];
    alignas(64) double I[N];
    alignas(64) double jm[9][N];
    alignas(64) int inside[N];
};

// The rows of a chunk's first n samples from row i0 on: the motion rows jmStride and the
// illumination rows jiStride entries apart (template arguments where they are the usual ones, so
// that the copies unroll).
template <unsigned columns, size_t jmStride, size_t jiStride>
PM_HELPER void writeRows(const PixelGreyBlock& b, const Chunk& out, int i0, int n, size_t jmRuntime,
                         size_t jiRuntime)
{
    const size_t js = jmStride ? jmStride : jmRuntime, is = jiStride ? jiStride : jiRuntime;
    if (b.ji)
        for (int k = 0; k < n; ++k) {
            double* dst = b.ji + size_t(i0 + k) * is;
            dst[0] = out.I[k];
            dst[1] = out.inside[k] ? 1.0 : 0.0;
            for (size_t q = 2; q < is; ++q) dst[q] = 0.0;
        }
    if (b.jm)
        for (int k = 0; k < n; ++k) {
            double* dst = b.jm + size_t(i0 + k) * js;
            for (unsigned q = 0; q < columns; ++q) dst[q] = out.jm[q][k];
            for (size_t q = columns; q < js; ++q) dst[q] = 0.0;
        }
}

// The homography (zh folded into its last column) and the window's frame, splatted.
struct Warp {
    VF h[9];
    VF g, cx, cy;
    bool centred;
};

// Image positions (xp, yp), the projective denominator qw and the bilinear read's origin (u, v)
// of samples (X, Y).
template <PixelMatchKind kind>
PM_HELPER void warpSamples(const Warp& k, VF X, VF Y, VF& xp, VF& yp, VF& qw, VF& u, VF& v)
{
    const VF* h = k.h;
    if (kind == PIXEL_MATCH_PROJECTIVE) {
        const VF qx = h[0] * X + h[1] * Y + h[2];
        const VF qy = h[3] * X + h[4] * Y + h[5];
        qw = h[6] * X + h[7] * Y + h[8];
        // No image position where qw is zero, infinite or NaN.
        const VI bad = (qw == 0.0f) | ~(absF(qw) <= FLT_MAX);
        xp = bad ? splatF(-1e9f) : qx * k.g / qw;
        yp = bad ? splatF(-1e9f) : qy * k.g / qw;
    } else {
        xp = h[0] * X + h[1] * Y + h[2];
        yp = h[3] * X + h[4] * Y + h[5];
    }
    u = k.centred ? (xp + k.cx) - 0.5f : xp - 0.5f;
    v = k.centred ? (yp + k.cy) - 0.5f : yp - 0.5f;
}

// One vector's samples, warped positions, read origins (c, r), lanes in the window's bounds and
// read plan, formed when its window lines are asked for and used again when it is evaluated.
struct Warped {
    VF X, Y, xp, yp, qw, u, v;
    VI c, r, bounds;
    ReadPlan plan;
};

// Warps the samples at xy (one vector, its first n samples real), plans their window reads and,
// when the window is far from the cache, asks for the window's lines they read, so that the reads
// do not wait on memory: between two evaluations the rest of an iteration's work evicts the window.
template <PixelMatchKind kind>
PM_HELPER void warpAndPrefetch(const Warp& k, const VectorWindow& w, int W, int Hh, const float* xy, int n,
                               bool far, Warped& s)
{
    VF A, B;
    std::memcpy(&A, xy, sizeof A);
    std::memcpy(&B, xy + N, sizeof B);
    s.X = evens(A, B);
    s.Y = odds(A, B);
    s.qw = splatF(1.0f);
    warpSamples<kind>(k, s.X, s.Y, s.xp, s.yp, s.qw, s.u, s.v);
    const VI finite = (absF(s.u) < 1e8f) & (absF(s.v) < 1e8f);
    s.c = floorOf(finite ? s.u : splatF(-1.0f));
    s.r = floorOf(finite ? s.v : splatF(-1.0f));
    s.bounds = finite & (s.c >= 0) & (s.r >= 0) & (s.c + 1 < W) & (s.r + 1 < Hh) & (laneIndex() < n);
    if (w.channels == 1) planRead(W, s.r, s.c, s.bounds, s.plan);
    if (!far) return;
    const VI c = s.c < 0 ? splatI(0) : s.c > W - 2 ? splatI(W - 2) : s.c;
    const VI r = s.r < 0 ? splatI(0) : s.r > Hh - 2 ? splatI(Hh - 2) : s.r;
    alignas(64) int at[N];
    const VI o = r * w.winStep + c * w.channels;
    std::memcpy(at, &o, sizeof o);
    for (int lane = 0; lane < N; ++lane) {
        _mm_prefetch(reinterpret_cast<const char*>(w.win + at[lane]), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(w.win + at[lane] + w.winStep), _MM_HINT_T0);
    }
}

// Asks for the lines of n doubles from p on, to be written.
PM_HELPER void prefetchRows(const double* p, size_t n)
{
    const char* at = reinterpret_cast<const char*>(p);
    for (size_t k = 0; k < n * sizeof(double); k += 64) __builtin_prefetch(at + k, 1);
    __builtin_prefetch(at + n * sizeof(double) - 1, 1);
}

template <PixelMatchKind kind, bool chained = false>
PM_KERNEL void kernel(const PixelGreyBlock& b, const VectorWindow& window)
{
    // Copies of what the loop reads, so that its stores of rows (bytes, which may alias anything)
    // do not have the pointers and sizes read again each vector.
    const VectorWindow w = window;
    double* const hRows = b.h;
    double* const jmRows = b.jm;
    double* const jiRows = b.ji;
    const bool centred = b.centred;
    constexpr unsigned motion = pixelMatchColumns(kind), columns = chained ? 3 : motion;
    const float* H = b.H;
    const float zh = b.zh;
    const int W = int(b.window->width), Hh = int(b.window->height);
    const VF h0 = splatF(H[0]), h1 = splatF(H[1]), h2 = splatF(H[2] * zh);
    const VF h3 = splatF(H[3]), h4 = splatF(H[4]), h5 = splatF(H[5] * zh);
    const VF h6 = splatF(H[6]), h7 = splatF(H[7]), h8 = splatF(H[8] * zh);
    const VF gv = splatF(b.g), gain = splatF(b.gain), offset = splatF(b.offset), one = splatF(1.0f);
    const VF cx = splatF(b.centred ? float(W / 2) : 0.0f), cy = splatF(b.centred ? float(Hh / 2) : 0.0f);
    const VD gd = splatD(double(b.g)), gaind = splatD(double(b.gain)), zhd = splatD(double(zh));
    const VD cxd = splatD(double(b.centred ? float(W / 2) : 0.0f)), cyd = splatD(double(b.centred ? float(Hh / 2) : 0.0f));
    const VI ch = splatI(w.channels), step = splatI(w.winStep), mstep = splatI(w.maskStep);
    constexpr size_t usualStride = (columns + 1) & ~1u;
    const bool usual = b.jmStride == usualStride && b.jiStride == 2;
    const VD outside = splatD(b.outside);
    const Warp warp{{h0, h1, h2, h3, h4, h5, h6, h7, h8}, gv, cx, cy, b.centred};
    Chunk out;
    alignas(64) float staged[2 * N];
    alignas(64) double stagedMeas[N];
    SampleCursor cursor{b.parts, b.partCount}, ahead = cursor;
    const int total = totalSamples(b);
    // Lines are asked for this many vectors ahead of the one being evaluated; the vectors warped
    // meanwhile wait in a ring.
    constexpr int kAhead = 8;
    Warped ring[kAhead];
    // A window this large (a fine level of a large region) and its level's rows come from memory
    // at each evaluation; a smaller one stays in the outer caches, where asking costs more than
    // waiting.
    const bool far = size_t(Hh) * size_t(w.winStep) * sizeof(float) > (size_t(512) << 10);
    int asked = 0;
    for (int i0 = 0; i0 < total; i0 += N) {
        for (; asked < total && asked < i0 + kAhead * N; asked += N) {
            const float* xyAhead;
            const double* msAhead;
            ahead.take(N, staged, nullptr, xyAhead, msAhead);
            // The sample stream's lines further ahead still (its blocks' samples lie one after
            // another; past a part's end the request is merely wasted).
            _mm_prefetch(reinterpret_cast<const char*>(xyAhead + 2 * N * kAhead), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(xyAhead + 2 * N * kAhead + N), _MM_HINT_T0);
            warpAndPrefetch<kind>(warp, w, W, Hh, xyAhead, std::min(N, total - asked), far,
                                  ring[(asked / N) % kAhead]);
            // And the lines its rows go to: the rows kept from the last evaluation are long evicted,
            // and each store would otherwise wait for its line.
            if (far && asked + N <= total) {
                prefetchRows(hRows + asked, N);
                if (jmRows) prefetchRows(jmRows + size_t(asked) * b.jmStride, N * b.jmStride);
                if (jiRows) prefetchRows(jiRows + size_t(asked) * b.jiStride, N * b.jiStride);
            }
        }
        const int n = std::min(N, total - i0);
        const float* xy;
        const double* ms;
        cursor.take(N, nullptr, stagedMeas, xy, ms);
        const Warped& s = ring[(i0 / N) % kAhead];
        const VF X = s.X, Y = s.Y, xp = s.xp, yp = s.yp, qw = s.qw, u = s.u, v = s.v;
        const VI c = s.c, r = s.r;
        VI inside = s.bounds;
        // Offsets from the window's pixels only (others stay clear of the int range's ends). The
        // window's reads need not wait for the mask's.
        const VI cc = inside & c, rc = inside & r, bounds = inside;
        if (w.mask && w.maskWords >= 2) {
            inside &= maskPairs(w.mask, w.maskStep, w.maskWords, rc, cc, inside);
        } else if (w.mask) {
            const VI c1 = cc + 1;
            const VI w0 = rc * mstep + (cc >> 5), w1 = rc * mstep + (c1 >> 5);
            const VU s0 = VU(cc & 31), s1 = VU(c1 & 31);
            const VU bits = (VU(gatherI(w.mask, w0, inside)) >> s0) & (VU(gatherI(w.mask, w1, inside)) >> s1) &
                            (VU(gatherI(w.mask, w0 + mstep, inside)) >> s0) &
                            (VU(gatherI(w.mask, w1 + mstep, inside)) >> s1) & 1u;
            inside &= -VI(bits);
        }
        const VF fx = u - __builtin_convertvector(c, VF), fy = v - __builtin_convertvector(r, VF);
        const VI o = rc * step + cc * ch;
        VF pa, pb, pd, pe;
        if (w.channels == 1) {
            readWindow(w, Hh, s.plan, r, c, bounds, pa, pb, pd, pe);
        } else {
            pa = gatherF(w.win, o, bounds);
            pb = gatherF(w.win, o + ch, bounds);
            pd = gatherF(w.win, o + step, bounds);
            pe = gatherF(w.win, o + step + ch, bounds);
        }
        const VF I = (one - fx) * (one - fy) * pa + fx * (one - fy) * pb + (one - fx) * fy * pd + fx * fy * pe;
        // The measurements are read only where a sample is outside: they are used nowhere else.
        const bool allInside = !anySet(~inside);
        const VF hv = gain * I + offset;
        const VF ixf = (one - fy) * (pb - pa) + fy * (pe - pd), iyf = (one - fx) * (pd - pa) + fx * (pe - pb);
        std::memcpy(out.inside, &inside, sizeof inside);
        // Both halves in one stretch of code, so that their conversions, products and row
        // shuffles interleave (about 3 % of the kernel).
#pragma GCC unroll 2
        for (int half = 0; half < 2; ++half) {
            const int at = half * NH;
            const VL in = toWide(half ? highHalf(inside) : lowHalf(inside));
            const VD zero = VD{};
            VD md = VD{};
            if (!allInside) std::memcpy(&md, ms + at, sizeof md);
            const VD hd = in ? toDouble(half ? highHalf(hv) : lowHalf(hv)) : md - outside;
            const VD Id = toDouble(half ? highHalf(I) : lowHalf(I));
            if (n == N) std::memcpy(hRows + i0 + at, &hd, sizeof hd);
            else std::memcpy(out.h + at, &hd, sizeof hd);
            const VD Iz = in ? Id : zero;
            VD cz[9];
            for (unsigned q = motion; q < 9; ++q) cz[q] = zero;
            if (!jmRows) {
                for (unsigned q = 0; q < columns; ++q) cz[q] = zero;
            } else {
                const VD Ix = toDouble(half ? highHalf(ixf) : lowHalf(ixf));
                const VD Iy = toDouble(half ? highHalf(iyf) : lowHalf(iyf));
                const VD Xd = toDouble(half ? highHalf(X) : lowHalf(X));
                const VD Yd = toDouble(half ? highHalf(Y) : lowHalf(Y));
                VD col[9], xd = zero, yd = zero, qd = zero;
                if (kind == PIXEL_MATCH_PROJECTIVE) {
                    xd = toDouble(half ? highHalf(xp) : lowHalf(xp));
                    yd = toDouble(half ? highHalf(yp) : lowHalf(yp));
                    if (centred) {
                        // The window positions' centring taken off again, as the portable copy does.
                        xd = toDouble(half ? highHalf(xp + cx) : lowHalf(xp + cx)) - cxd;
                        yd = toDouble(half ? highHalf(yp + cy) : lowHalf(yp + cy)) - cyd;
                    }
                    qd = toDouble(half ? highHalf(qw) : lowHalf(qw));
                }
                pixelMatchMotionColumns<kind, VD>(Xd, Yd, zhd, Ix, Iy, gaind, gd, xd, yd, qd, col);
                for (unsigned q = 0; q < motion; ++q) cz[q] = in ? col[q] : zero;
                if (chained) chainColumns<VD>(b.chain, cz, zero, cz);
            }
            if (kTransposedRows && usual) {
                if (n <= at) continue;
                const size_t row = size_t(i0 + at);
                writeHalfRows<columns>(jmRows ? jmRows + row * usualStride : nullptr, jiRows ? jiRows + row * 2 : nullptr,
                                       cz, Iz, in ? splatD(1.0) : zero, std::min(NH, n - at));
                continue;
            }
            std::memcpy(out.I + at, &Iz, sizeof Iz);
            if (jmRows)
                for (unsigned q = 0; q < columns; ++q) std::memcpy(out.jm[q] + at, &cz[q], sizeof cz[q]);
        }
        // Rows in place, each entry once.
        if (n < N)
            for (int k = 0; k < n; ++k) hRows[i0 + k] = out.h[k];
        if (kTransposedRows && usual) continue;
        if (usual) writeRows<columns, usualStride, 2>(b, out, i0, n, 0, 0);
        else writeRows<columns, 0, 0>(b, out, i0, n, b.jmStride, b.jiStride);
    }
}

PM_KERNEL void run(PixelMatchKind kind, const PixelGreyBlock& b, const VectorWindow& w)
{
    switch (kind) {
        case PIXEL_MATCH_AFFINE: kernel<PIXEL_MATCH_AFFINE>(b, w); break;
        case PIXEL_MATCH_PROJECTIVE:
            if (b.chain) kernel<PIXEL_MATCH_PROJECTIVE, true>(b, w);
            else kernel<PIXEL_MATCH_PROJECTIVE>(b, w);
            break;
        case PIXEL_MATCH_TRANSLATION: kernel<PIXEL_MATCH_TRANSLATION>(b, w); break;
        case PIXEL_MATCH_TRANS_SCALE: kernel<PIXEL_MATCH_TRANS_SCALE>(b, w); break;
        case PIXEL_MATCH_TRANS_ROT_SCALE: kernel<PIXEL_MATCH_TRANS_ROT_SCALE>(b, w); break;
    }
}
