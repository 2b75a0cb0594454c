#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include <Eigen/Dense>

/// Particle positions laid out like a column-major 2 x n matrix: row 0 holds x, row 1 holds y.
///
/// The storage grows geometrically, so appending a particle never copies the others but once in a
/// while. A buffer that has been outgrown is kept (not freed) for the simulator's lifetime: an array
/// view handed out before the growth may still point into it. Their total stays below the live
/// buffer's size, so memory is bounded by a small multiple of the peak particle count.
class Particles {
public:
    Eigen::Index rows() const { return 2; }
    Eigen::Index cols() const { return count_; }
    Eigen::Index capacity() const { return capacity_; }

    double& operator()(Eigen::Index row, Eigen::Index col) { return data_[2 * col + row]; }
    double operator()(Eigen::Index row, Eigen::Index col) const { return data_[2 * col + row]; }
    double* data() { return data_; }
    const double* data() const { return data_; }

    /// True until the first reset gives the particles their shape (a 0 x 0 field before that).
    bool unset() const { return unset_; }

    /// The live columns as a read-only matrix that views this storage.
    Eigen::Map<const Eigen::MatrixXd> matrix() const {
        // An empty field is shown without storage, as an empty matrix would be.
        return Eigen::Map<const Eigen::MatrixXd>(count_ == 0 ? nullptr : data_, unset_ ? 0 : 2, count_);
    }

    /// Replaces every particle by the columns of `positions` (2 x n), reusing the live buffer if it
    /// fits; a new one leaves room for as many again, so the first releases need no growth.
    void assign(const Eigen::MatrixXd& positions) {
        const Eigen::Index n = positions.cols();
        if (n > capacity_) reserve(2 * n);
        for (Eigen::Index c = 0; c < n; ++c) {
            data_[2 * c] = positions(0, c);
            data_[2 * c + 1] = positions(1, c);
        }
        count_ = n;
        unset_ = false;
    }

    /// Makes the field n particles long, with room for as many again as `assign` leaves, and gives their
    /// storage for the caller to fill (the positions in it are not set).
    double* replace(Eigen::Index n) {
        if (n > capacity_) reserve(2 * n);
        count_ = n;
        unset_ = false;
        return data_;
    }

    /// Takes the particles of another field: its count and positions, not its outgrown buffers.
    void assign(const Particles& other) {
        if (other.count_ > capacity_) reserve(other.count_);
        std::copy(other.data_, other.data_ + 2 * other.count_, data_);
        count_ = other.count_;
        unset_ = other.unset_;
    }

    void append(double x, double y) {
        if (count_ == capacity_) reserve(capacity_ < 8 ? 16 : 2 * capacity_);
        data_[2 * count_] = x;
        data_[2 * count_ + 1] = y;
        ++count_;
    }

    /// Keeps the first n columns.
    void truncate(Eigen::Index n) { count_ = n; }

    /// Bytes held by the live buffer and by the outgrown ones.
    std::size_t bytes_held() const { return held_; }

private:
    void reserve(Eigen::Index wanted) {
        if (wanted <= capacity_) return;
        // Not zero-filled: the pages beyond the particles are touched only when particles arrive.
        std::unique_ptr<double[]> fresh(new double[static_cast<std::size_t>(2 * wanted)]);
        for (Eigen::Index i = 0; i < 2 * count_; ++i) fresh[static_cast<std::size_t>(i)] = data_[i];
        data_ = fresh.get();
        buffers_.push_back(std::move(fresh));
        held_ += static_cast<std::size_t>(2 * wanted) * sizeof(double);
        capacity_ = wanted;
    }

    std::vector<std::unique_ptr<double[]>> buffers_;
    double* data_ = nullptr;
    Eigen::Index count_ = 0;
    Eigen::Index capacity_ = 0;
    std::size_t held_ = 0;
    bool unset_ = true;
};
