// Complex discrete Fourier transforms in double precision, for lengths that are products of 2, 3
// and 5, and the circular correlation of two real image pairs built on them.
#pragma once

#include <cstddef>
#include <vector>

namespace vexa {

// The smallest length >= n whose only prime factors are 2, 3 and 5.
int fourierLength(int n);

// Transforms of one length n, each applied to B interleaved signals at once: element e of signal b
// is at e * B + b of split real and imaginary arrays.
class FourierPlan {
public:
    explicit FourierPlan(int n);
    int length() const { return m_n; }
    // In place, on the first `used` signals of B (the others are left alone: zero stays zero);
    // inverse uses the conjugate roots and does not scale by 1 / n. work holds 2 n B values.
    void run(double* re, double* im, size_t B, size_t used, bool inverse, double* work) const;
    // The same from a separate source sre/sim (left as it is) into re/im.
    void run(const double* sre, const double* sim, double* re, double* im, size_t B, size_t used, bool inverse,
             double* work) const;

private:
    int m_n;
    std::vector<int> m_radix;
    std::vector<double> m_twr, m_twi;  // per stage and p: the roots w^(p k), k = 1 .. r - 1
    std::vector<double> m_inc, m_ins;  // per stage: cos and sin of 2 pi q / r, q = 0 .. r - 1
};

// Two-dimensional transforms of rows x columns images held as split arrays, reusing their buffers
// from call to call.
class FourierImage {
public:
    FourierImage(int rows, int columns);
    int rows() const { return m_rows.length(); }
    int columns() const { return m_columns.length(); }
    // Forward: the image (row-major, rows x columns, zero from column `width` on) becomes its
    // spectrum, stored transposed (element (k2, k1) at k2 * rows + k1). Inverse takes a spectrum so
    // stored back to the image, unscaled, exact in its first `width` columns only (the others undefined).
    void forward(double* re, double* im, int width);
    void inverse(double* re, double* im, int width);

private:
    void transpose(const double* re, const double* im, int rows, int columns);
    FourierPlan m_rows, m_columns;
    std::vector<double> m_work, m_tr, m_ti;
};

}  // namespace vexa
