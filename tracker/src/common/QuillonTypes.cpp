/*
 * Gives vectors and 3x3 matrices value semantics over Gandalf's records. Each vector owns its
 * elements, which the constructors allocate through one checked helper and the destructor frees.
 * Matrices hold their numbers in place and convert by copying bytes.
 */
#include "common/QuillonTypes.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace Quillon {

// An empty vector still asks for room for one element, while its row count stays 0.
void GanVector::allocate(std::size_t count)
{
    // Sized in std::size_t throughout, and checked: a vector the engine cannot fill is an error.
    if (!gan_vec_form_gen(&m_vector, count, nullptr, std::max<std::size_t>(count, 1))) throw std::bad_alloc();
    m_vector.rows = count;
}

GanVector::GanVector(std::size_t count, double value)
{
    allocate(count);
    std::fill(m_vector.data, m_vector.data + count, value);
}

GanVector::GanVector(const GanVector& other)
{
    allocate(other.size());
    std::copy(other.m_vector.data, other.m_vector.data + other.size(), m_vector.data);
}

GanVector& GanVector::operator=(const GanVector& other)
{
    if (this == &other) return *this;
    // Copying first means a failed allocation leaves this vector unchanged; after the swap, the
    // copy's destructor frees the old elements.
    GanVector copy(other);
    std::swap(m_vector, copy.m_vector);
    return *this;
}

GanVector::~GanVector()
{
    gan_vec_free(&m_vector);
}

GanVector GanVector::operator-(const GanVector& rhs) const
{
    GanVector result(*this);
    for (std::size_t i = 0; i < size(); ++i) result.m_vector.data[i] += -1.0 * rhs.m_vector.data[i];
    return result;
}

GanMatrix33::GanMatrix33(const Gan_Matrix33& m)
{
    static_assert(sizeof(Gan_Matrix33) == sizeof m_elements, "nine doubles, row-major");
    std::memcpy(m_elements, &m, sizeof m_elements);
}

static void checkIndex(int row, int column)
{
    // Each index is checked by itself because a bad pair can still land inside the array: (0, 3)
    // gives 3, which is element (1, 0).
    if (row < 0 || row > 2 || column < 0 || column > 2) throw std::range_error("index for GanMatrix is out of range!");
}

double& GanMatrix33::operator()(int row, int column)
{
    checkIndex(row, column);
    return m_elements[3 * row + column];
}

double GanMatrix33::operator()(int row, int column) const
{
    checkIndex(row, column);
    return m_elements[3 * row + column];
}

GanMatrix33 GanMatrix33::transposed(const GanMatrix33& m)
{
    GanMatrix33 t;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) t.m_elements[3 * r + c] = m.m_elements[3 * c + r];
    return t;
}

Gan_Matrix33 GanMatrix33::toGan() const
{
    Gan_Matrix33 m;
    std::memcpy(&m, m_elements, sizeof m);
    return m;
}

}  // namespace Quillon
