#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>

/// The static sea map: cell (x, y) is value x of column entry y; a value of exactly 1 is water.
class MAP {
public:
    std::string filepath;
    std::string filename;
    char delimiter = ',';
    std::vector<std::pair<int32_t, std::vector<int32_t>>> columns;
    int32_t y_size = 0;
    int32_t x_size = 0;
    std::vector<std::pair<int32_t, int32_t>> visitable;

    explicit MAP(std::string path);
    explicit MAP(Eigen::MatrixXi base_matrix);

    /// Moved into the parts its simulators share, never copied.
    MAP(MAP&&) = default;
    MAP(const MAP&) = delete;
    MAP& operator=(const MAP&) = delete;

    bool exists();
    void read_csv();
    void print() const;

    /// Value of cell (x, y); the column entry is bound-checked ("vector"), the row is not.
    int32_t value(int32_t x, int32_t y) const {
        if (y < 0 || static_cast<size_t>(y) >= columns.size()) throw std::out_of_range("vector");
        return columns[static_cast<size_t>(y)].second[static_cast<size_t>(x)];
    }

private:
    void build_visitable();
};
