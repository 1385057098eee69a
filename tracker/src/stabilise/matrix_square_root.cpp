/*
 * Raises a 3x3 matrix to fractional powers by multiplying repeated square roots. Set-up stores the
 * successive roots of M and fills in only the table's two ends, exponents 0 and 1. A query rounds
 * its exponent to a table step, builds that entry from the stored roots and keeps it, so queries
 * write to the table. Set-up must succeed before the first query.
 */
#include "stabilise/matrix_square_root.h"

#include <cmath>
#include <cstdlib>
#include <new>

static const char* const kFile = "stabilise/matrix_square_root";

// Newton iteration X <- X + (X^-1 M - X) / 2 from the identity; good for the near-identity
// drift corrections this serves.
Gan_Bool bMatrix33SquareRoot(const Gan_Matrix33* M, Gan_Matrix33* out)
{
    if (!M || !out || !vexa::mat33Finite(*M)) {
        VEXA_TRACE_NEW("bMatrix33SquareRoot", GAN_ERROR_ILLEGAL_ARGUMENT, kFile);
        return GAN_FALSE;
    }
    Gan_Matrix33 X = vexa::mat33Identity();
    unsigned steps = 0;
    for (;;) {
        Gan_Matrix33 Xi;
        if (!vexa::mat33Invert(X, &Xi)) {
            VEXA_TRACE_ADD("bMatrix33SquareRoot", GAN_ERROR_FAILURE, kFile);
            return GAN_FALSE;
        }
        Gan_Matrix33 P = vexa::mat33Mul(Xi, *M);
        double* p = vexa::mat33Data(P);
        const double* x = vexa::mat33Data(X);
        double sum = 0.0;
        // sum is the squared length of the step, so the limit below means a step under 1e-6, which
        // is then not added.
        for (int i = 0; i < 9; ++i) {
            p[i] = (p[i] - x[i]) * 0.5;
            sum += p[i] * p[i];
        }
        // A NaN sum never converges; stop rather than loop on garbage.
        if (sum < 1e-12) {
            *out = X;
            return GAN_TRUE;
        }
        if (++steps >= 1000 || !std::isfinite(sum)) {
            VEXA_TRACE_NEW("bMatrix33SquareRoot", GAN_ERROR_NO_CONVERGENCE, kFile);
            return GAN_FALSE;
        }
        double* xm = vexa::mat33Data(X);
        for (int i = 0; i < 9; ++i) xm[i] += p[i];
    }
}

Gan_Bool bMatrix33GeneralRootInit(const Gan_Matrix33* M, unsigned levels, Matrix33RootTable* out)
{
    if (!M || !out || levels > 20) {
        VEXA_TRACE_NEW("bMatrix33GeneralRootInit", GAN_ERROR_ILLEGAL_ARGUMENT, kFile);
        return GAN_FALSE;
    }
    const size_t entries = (size_t(1) << levels) + 1;
    out->levels = levels;
    out->roots = static_cast<Gan_Matrix33*>(std::malloc((levels + 1) * sizeof(Gan_Matrix33)));
    out->known = static_cast<int*>(std::calloc(entries, sizeof(int)));
    out->table = static_cast<Gan_Matrix33*>(std::malloc(entries * sizeof(Gan_Matrix33)));
    // All three pointers are set by now, so the free function can release whichever were obtained.
    if (!out->roots || !out->known || !out->table) {
        vMatrix33GeneralRootFree(out);
        VEXA_TRACE_NEW("bMatrix33GeneralRootInit", GAN_ERROR_MALLOC_FAILED, kFile);
        return GAN_FALSE;
    }
    out->roots[levels] = *M;
    // Downwards, as each root comes from the one above: with levels = 2, M gives roots[1] =
    // M^(1/2), then roots[0] = M^(1/4).
    for (unsigned j = levels; j >= 1; --j) {
        if (!bMatrix33SquareRoot(&out->roots[j], &out->roots[j - 1])) {
            vMatrix33GeneralRootFree(out);
            VEXA_TRACE_ADD("bMatrix33GeneralRootInit", GAN_ERROR_FAILURE, kFile);
            return GAN_FALSE;
        }
    }
    out->table[0] = vexa::mat33Identity();
    out->known[0] = 1;
    out->table[entries - 1] = *M;
    out->known[entries - 1] = 1;
    return GAN_TRUE;
}

// table[i] = table[i - 2^j] * roots[j] with j the lowest set bit of i.
static void vMakeKnown(Matrix33RootTable* t, size_t i)
{
    // Entry 0 is known from set-up; this ends the recursion and spares the scan below an index
    // without a set bit.
    if (t->known[i]) return;
    unsigned j = 0;
    while (!((i >> j) & 1u)) ++j;
    const size_t lower = i - (size_t(1) << j);
    vMakeKnown(t, lower);
    t->table[i] = vexa::mat33Mul(t->table[lower], t->roots[j]);
    t->known[i] = 1;
}

Gan_Bool bMatrix33GeneralRoot(Matrix33RootTable* table, Gan_Matrix33* out, double x)
{
    // The negated comparison also refuses NaN; an infinite x would halve forever.
    if (!table || !out || !table->roots || !(x >= 0.0) || !std::isfinite(x)) {
        VEXA_TRACE_NEW("bMatrix33GeneralRoot", GAN_ERROR_ILLEGAL_ARGUMENT, kFile);
        return GAN_FALSE;
    }
    if (x == 0.0) {
        *out = vexa::mat33Identity();
        return GAN_TRUE;
    }
    // x = 3 halves to 1.5, then 0.75, and M^0.75 squared twice is M^3.
    if (x >= 1.0) {
        Gan_Matrix33 half;
        if (!bMatrix33GeneralRoot(table, &half, x * 0.5)) {
            VEXA_TRACE_ADD("bMatrix33GeneralRoot", GAN_ERROR_FAILURE, kFile);
            return GAN_FALSE;
        }
        *out = vexa::mat33Mul(half, half);
        return GAN_TRUE;
    }
    const double scale = double(size_t(1) << table->levels);
    // With levels = 2, x = 0.7 gives floor(3.3) = 3, hence M^0.75.
    const size_t i = size_t(std::floor(scale * x + 0.5));
    vMakeKnown(table, i);
    *out = table->table[i];
    return GAN_TRUE;
}

void vMatrix33GeneralRootFree(Matrix33RootTable* table)
{
    if (!table) return;
    std::free(table->roots);
    std::free(table->known);
    std::free(table->table);
    table->roots = nullptr;
    table->known = nullptr;
    table->table = nullptr;
}
