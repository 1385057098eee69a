// Square roots and fractional powers of 3x3 homographies.
#pragma once

#include "common/core_common.h"

// Table of roots of one matrix M with 2^levels entries, filled on demand.
struct Matrix33RootTable {
    unsigned levels;      // k
    Gan_Matrix33* roots;  // k + 1 entries, roots[j] = M^(2^j / 2^k)
    int* known;           // 2^k + 1 flags
    Gan_Matrix33* table;  // 2^k + 1 entries, table[i] = M^(i / 2^k) once known[i]
};

Gan_Bool bMatrix33SquareRoot(const Gan_Matrix33* M, Gan_Matrix33* out);
Gan_Bool bMatrix33GeneralRootInit(const Gan_Matrix33* M, unsigned levels, Matrix33RootTable* out);
Gan_Bool bMatrix33GeneralRoot(Matrix33RootTable* table, Gan_Matrix33* out, double x);
void vMatrix33GeneralRootFree(Matrix33RootTable* table);
