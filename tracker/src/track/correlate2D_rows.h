// Row scores of the unmasked one-channel search over a vector type V (Lanes4, Lanes8): included once
// for the baseline target and once compiled for AVX2, the same body in both.
// No include guard: the correlation includes it once per vector width.

// The sums of G groups of V::L placements of one row, group g starting at column at[g]: each lane adds its terms in the scalar loop's
// order with the same products. The scalar loop adds 0 + t * s, then the weight times that; leaving out
// the 0 + changes only the sign of a zero term, and adding a zero of either sign to an accumulator that
// starts at +0 gives the same sum. Independent groups keep the adders busy.
template <typename V, int G, bool Weighted>
[[gnu::always_inline]] inline void sumGroups(const float* band, size_t sw, const int* at, int th,
                                             const std::vector<TemplatePixel<float, 1>>& pixels,
                                             const std::vector<size_t>& rowStart, typename V::R* sss,
                                             typename V::R* sts)
{
    for (int g = 0; g < G; ++g) sss[g] = sts[g] = V::zero();
    for (int i = 0; i < th; ++i) {
        const float* srow = band + size_t(i) * sw;
        const size_t q1 = rowStart[size_t(i) + 1];
        for (size_t q = rowStart[size_t(i)]; q < q1; ++q) {
            const TemplatePixel<float, 1>& p = pixels[q];
            const float* column = srow + p.column;
            const typename V::R t = V::set1(p.value[0]);
            if constexpr (Weighted) {
                const typename V::R wt = V::set1(p.weight);
                for (int g = 0; g < G; ++g) {
                    const typename V::R sv = V::load(column + at[g]);
                    sss[g] = V::add(sss[g], V::mul(wt, V::mul(sv, sv)));
                    sts[g] = V::add(sts[g], V::mul(wt, V::mul(t, sv)));
                }
            } else {
                // Weights of 1 leave every product as it is.
                for (int g = 0; g < G; ++g) {
                    const typename V::R sv = V::load(column + at[g]);
                    sss[g] = V::add(sss[g], V::mul(sv, sv));
                    sts[g] = V::add(sts[g], V::mul(t, sv));
                }
            }
        }
    }
}

template <typename V, int G>
[[gnu::always_inline]] inline void groupScores(const float* band, size_t sw, const int* at, int th,
                                               const std::vector<TemplatePixel<float, 1>>& pixels,
                                               const std::vector<size_t>& rowStart, bool weighted, float* out,
                                               float nT)
{
    typename V::R sss[G], sts[G];
    if (weighted) sumGroups<V, G, true>(band, sw, at, th, pixels, rowStart, sss, sts);
    else sumGroups<V, G, false>(band, sw, at, th, pixels, rowStart, sss, sts);
    const typename V::R vnT = V::set1(nT);
    for (int g = 0; g < G; ++g) V::score(out + at[g], sts[g], sss[g], vnT);
}

// The placements [c, c1) of one row, four vectors in a pass over the template; the last pass takes
// what is left in up to four vectors, the last of which ends at c1 and may score placements already
// done (to the same bits). c0 is the band's first column. Returns where the scalar scores must go on
// (rows narrower than a vector).
template <typename V>
[[gnu::always_inline]] inline int rowScores(const float* band, size_t sw, int c0, int c, int c1, int th,
                                            const std::vector<TemplatePixel<float, 1>>& pixels,
                                            const std::vector<size_t>& rowStart, bool weighted, float* out,
                                            float nT)
{
    constexpr int L = V::L;
    for (; c + 4 * L <= c1; c += 4 * L) {
        const int at[4] = {c, c + L, c + 2 * L, c + 3 * L};
        groupScores<V, 4>(band, sw, at, th, pixels, rowStart, weighted, out, nT);
    }
    if (c == c1 || c1 - c0 < L) return c;
    const int groups = (c1 - c + L - 1) / L;
    int at[4] = {c, c, c, c};
    for (int g = 0; g < groups; ++g) at[g] = g + 1 < groups ? c + g * L : c1 - L;
    switch (groups) {
        case 1: groupScores<V, 1>(band, sw, at, th, pixels, rowStart, weighted, out, nT); break;
        case 2: groupScores<V, 2>(band, sw, at, th, pixels, rowStart, weighted, out, nT); break;
        case 3: groupScores<V, 3>(band, sw, at, th, pixels, rowStart, weighted, out, nT); break;
        default: groupScores<V, 4>(band, sw, at, th, pixels, rowStart, weighted, out, nT); break;
    }
    return c1;
}
