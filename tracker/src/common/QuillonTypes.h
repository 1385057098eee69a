// The engine's small value types over Gandalf's numeric records: a vector of doubles of any length and
// a 3x3 matrix with checked element access. Copying copies the numbers.
#pragma once

#include <cstddef>

#include <gandalf/gan_mat33.h>
#include <gandalf/gan_matrix.h>

namespace Quillon {

class GanVector {
public:
    // count elements, all equal to value; throws std::bad_alloc when the elements cannot be allocated.
    GanVector(std::size_t count, double value);
    GanVector(const GanVector& other);
    GanVector& operator=(const GanVector& other);
    ~GanVector();

    std::size_t size() const { return m_vector.rows; }
    // No range checks: indices must be below size().
    double at(std::size_t index) const { return m_vector.data[index]; }
    double& operator[](std::size_t index) { return m_vector.data[index]; }
    double operator[](std::size_t index) const { return m_vector.data[index]; }
    // Element-wise difference into a new vector of this vector's size; rhs must be at least as long.
    GanVector operator-(const GanVector& rhs) const;

    const Gan_Vector& record() const { return m_vector; }

private:
    void allocate(std::size_t count);
    Gan_Vector m_vector{};
};

struct GanVector2 {
    double x = 0.0;
    double y = 0.0;
};

class GanMatrix33 {
public:
    GanMatrix33() = default;
    explicit GanMatrix33(const Gan_Matrix33& m);

    // Element (row, column) for 0 <= row, column <= 2; else std::range_error.
    double& operator()(int row, int column);
    double operator()(int row, int column) const;

    static GanMatrix33 transposed(const GanMatrix33& m);
    Gan_Matrix33 toGan() const;

private:
    double m_elements[9] = {};  // row-major, the layout of Gan_Matrix33
};

// The destructor shared by the engine's fixed-size value types: nothing to release.
inline void trivialDestructor(void*) {}

}  // namespace Quillon
