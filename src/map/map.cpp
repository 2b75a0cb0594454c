#include "map/map.hpp"

#include <cctype>
#include <climits>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace {

/// Reads a decimal integer the way a stream's `>>` does in the C locale: leading white space
/// skipped, an optional sign, then digits; a value outside the 32-bit range is a failed read.
bool read_int(const std::string& line, size_t& pos, int32_t& out) {
    size_t p = pos;
    while (p < line.size() && std::isspace(static_cast<unsigned char>(line[p]))) ++p;
    bool negative = false;
    if (p < line.size() && (line[p] == '+' || line[p] == '-')) {
        negative = line[p] == '-';
        ++p;
    }
    if (p >= line.size() || !std::isdigit(static_cast<unsigned char>(line[p]))) return false;
    long long value = 0;
    bool overflow = false;
    while (p < line.size() && std::isdigit(static_cast<unsigned char>(line[p]))) {
        if (!overflow) {
            value = value * 10 + (line[p] - '0');
            if (value > 2147483648LL) overflow = true;
        }
        ++p;
    }
    if (negative) value = -value;
    if (overflow || value > INT32_MAX || value < INT32_MIN) return false;
    out = static_cast<int32_t>(value);
    pos = p;
    return true;
}

}  // namespace

MAP::MAP(std::string path) : filepath(std::move(path)) {
    filename = filepath;
    size_t slash;
    while ((slash = filename.find('/')) != std::string::npos) filename.erase(0, slash + 1);

    if (!exists()) {
        std::cout << "\x1b[1;31m" << "map \"" << filename << "\" does not exist" << "\x1b[0m" << std::endl;
    }
    read_csv();

    if (columns.empty()) throw std::out_of_range("vector");
    y_size = static_cast<int32_t>(columns.size());
    x_size = static_cast<int32_t>(columns.at(0).second.size());
    build_visitable();
}

MAP::MAP(Eigen::MatrixXi base_matrix) {
    y_size = static_cast<int32_t>(base_matrix.cols());
    x_size = static_cast<int32_t>(base_matrix.rows());
    columns.reserve(static_cast<size_t>(y_size));
    for (int32_t y = 0; y < y_size; ++y) {
        columns.emplace_back(y, std::vector<int32_t>());
        auto& values = columns.back().second;
        values.reserve(static_cast<size_t>(x_size));
        for (int32_t x = 0; x < x_size; ++x) {
            values.push_back(base_matrix(x, y));
            if (base_matrix(x, y) == 1) visitable.emplace_back(x, y);
        }
    }
    filepath = "Not provided";
    filename = "Not provided";
}

bool MAP::exists() {
    std::ifstream file(filepath);
    return file.good();
}

void MAP::read_csv() {
    // First opening: find the delimiter from the character that follows a value of the first row.
    {
        std::ifstream file(filepath);
        if (!file.is_open()) throw std::runtime_error("Could not open file");
        bool found = false;
        if (file.good()) {
            std::string line;
            std::getline(file, line);
            size_t pos = 0;
            int32_t value;
            while (read_int(line, pos, value)) {
                const char next = pos < line.size() ? line[pos] : '\0';
                if (next == ',' || next == ' ' || next == ';') {
                    delimiter = next;
                    found = true;
                    break;
                }
                if (pos < line.size()) ++pos;
            }
        }
        if (!found) throw std::runtime_error("Could not recognise delimiter in map");
    }

    // Second opening: the first row's pieces fix the columns, then every row adds its values.
    std::ifstream file(filepath);
    if (!file.is_open()) throw std::runtime_error("Could not open file");
    std::vector<size_t> counts;  // values per map row, for the shape check below
    std::vector<size_t> lines;   // file line of each map row
    if (file.good()) {
        std::string line;
        size_t line_number = 0;
        bool first = true;
        while (std::getline(file, line)) {
            ++line_number;
            if (first) {
                std::string piece;
                std::istringstream pieces(line);
                int32_t k = 0;
                while (std::getline(pieces, piece, delimiter)) columns.emplace_back(k++, std::vector<int32_t>());
                first = false;
            }
            size_t pos = 0;
            size_t k = 0;
            int32_t value;
            while (read_int(line, pos, value)) {
                // A row longer than the first one has no column to go to.
                if (k >= columns.size()) throw std::out_of_range("vector");
                columns[k].second.push_back(value);
                if (pos < line.size() && line[pos] == delimiter) ++pos;
                ++k;
            }
            if (k > 0) {
                counts.push_back(k);
                lines.push_back(line_number);
            }
        }
    }

    // Every column must hold one value per row: the readers address each column at every x.
    for (size_t row = 0; row < counts.size(); ++row) {
        if (counts[row] == columns.size()) continue;
        std::ostringstream message;
        if (row == 0) {
            message << "map row 0 (file line " << lines[row] << ") has " << counts[row]
                    << " values but its delimiters make " << columns.size() << " columns";
        } else {
            message << "map row " << row << " (file line " << lines[row] << ") has " << counts[row]
                    << " values but the first row has " << columns.size();
        }
        throw std::runtime_error(message.str());
    }
}

void MAP::build_visitable() {
    for (int32_t y = 0; y < y_size; ++y) {
        for (int32_t x = 0; x < x_size; ++x) {
            if (value(x, y) == 1) visitable.emplace_back(x, y);
        }
    }
}

void MAP::print() const {
    std::cout << "map \"" << filepath << "\"" << std::endl;
    if (columns.empty()) throw std::out_of_range("vector");
    for (int32_t x = 0; x < x_size; ++x) {
        std::string line;
        line.reserve(static_cast<size_t>(y_size));
        for (int32_t y = 0; y < y_size; ++y) line.push_back(value(x, y) != 0 ? '1' : '0');
        std::cout << line << std::endl;
    }
}
