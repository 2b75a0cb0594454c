#include "snapshot/snapshot.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "simulator/generator_state.hpp"

namespace {

/// True where the host stores numbers little-endian, as the format does: arrays then move in one copy.
constexpr bool little_endian_host = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

/// Appends fixed-width little-endian values, whatever the host's byte order.
class Writer {
public:
    /// Appends `count` values of 4 or 8 bytes each from `values`.
    template <typename T>
    void array(const T* values, std::size_t count) {
        // The slow path below chooses between u32 and u64 by size alone, so a type of any other
        // width would be copied as if it had 8 bytes.
        static_assert(sizeof(T) == 4 || sizeof(T) == 8, "values of 4 or 8 bytes");
        // An empty matrix may hand over a null pointer, which must not reach append.
        if (count == 0) return;
        if (little_endian_host) {
            bytes.append(reinterpret_cast<const char*>(values), count * sizeof(T));
            return;
        }
        for (std::size_t k = 0; k < count; ++k) {
            if (sizeof(T) == 4) {
                std::uint32_t bits;
                std::memcpy(&bits, values + k, 4);
                u32(bits);
            } else {
                std::uint64_t bits;
                std::memcpy(&bits, values + k, 8);
                u64(bits);
            }
        }
    }
    void u8(std::uint8_t value) { bytes.push_back(static_cast<char>(value)); }
    void u32(std::uint32_t value) {
        // Lowest byte first: 0x01020304 goes out as 04 03 02 01. Reader::u32 shifts the bytes back
        // in the same order.
        for (int shift = 0; shift < 32; shift += 8) u8(static_cast<std::uint8_t>(value >> shift));
    }
    void u64(std::uint64_t value) {
        for (int shift = 0; shift < 64; shift += 8) u8(static_cast<std::uint8_t>(value >> shift));
    }
    // The cast works modulo 2^32, so -1 is stored as FF FF FF FF and the cast in Reader::i32 gives
    // -1 again.
    void i32(std::int32_t value) { u32(static_cast<std::uint32_t>(value)); }
    void f32(float value) {
        std::uint32_t bits;
        // The bit pattern is stored, not a rounded text form, so a restored run continues from
        // exactly the same number, the sign of zero included.
        std::memcpy(&bits, &value, sizeof bits);
        u32(bits);
    }
    void f64(double value) {
        std::uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        u64(bits);
    }
    std::string bytes;
};

/// Reads what Writer wrote, refusing to read past the end.
class Reader {
public:
    // Only the pointer is kept: the caller's buffer has to outlive the Reader.
    Reader(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}

    // Cannot wrap below zero, because each read passes need() before at_ moves, which keeps at_ <=
    // size_.
    std::size_t left() const { return size_ - at_; }

    /// Fails unless `count` items of `width` bytes are still there, before anything is allocated for them.
    void need(std::uint64_t count, std::size_t width, const char* what) const {
        if (count > left() / width) {
            throw std::invalid_argument(std::string("snapshot is truncated or its sizes disagree with its length: ") +
                                        what + " needs " + std::to_string(count) + " x " + std::to_string(width) +
                                        " bytes, " + std::to_string(left()) + " are left");
        }
    }
    std::uint8_t u8(const char* what) {
        need(1, 1, what);
        return data_[at_++];
    }
    std::uint32_t u32(const char* what) {
        need(1, 4, what);
        std::uint32_t value = 0;
        for (int k = 0; k < 4; ++k) value |= static_cast<std::uint32_t>(data_[at_++]) << (8 * k);
        return value;
    }
    std::uint64_t u64(const char* what) {
        need(1, 8, what);
        std::uint64_t value = 0;
        for (int k = 0; k < 8; ++k) value |= static_cast<std::uint64_t>(data_[at_++]) << (8 * k);
        return value;
    }
    std::int32_t i32(const char* what) { return static_cast<std::int32_t>(u32(what)); }
    float f32(const char* what) {
        const std::uint32_t bits = u32(what);
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    double f64(const char* what) {
        const std::uint64_t bits = u64(what);
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    /// Reads `count` values of 4 or 8 bytes each into `values` (their room is checked by the caller).
    template <typename T>
    void array(T* values, std::size_t count, const char* what) {
        static_assert(sizeof(T) == 4 || sizeof(T) == 8, "values of 4 or 8 bytes");
        need(count, sizeof(T), what);
        if (count == 0) return;  // an empty matrix has no storage to copy into
        if (little_endian_host) {
            std::memcpy(values, data_ + at_, count * sizeof(T));
            at_ += count * sizeof(T);
            return;
        }
        for (std::size_t k = 0; k < count; ++k) {
            if (sizeof(T) == 4) {
                const std::uint32_t bits = u32(what);
                std::memcpy(values + k, &bits, 4);
            } else {
                const std::uint64_t bits = u64(what);
                std::memcpy(values + k, &bits, 8);
            }
        }
    }
    /// The next `count` bytes, in place (their room is checked by the caller), and stepping over them.
    const unsigned char* here() const { return data_ + at_; }
    void skip(std::size_t count) { at_ += count; }
    bool flag(const char* what) {
        const std::uint8_t value = u8(what);
        if (value > 1) throw std::invalid_argument(std::string("snapshot: ") + what + " must be 0 or 1, not " + std::to_string(value));
        return value == 1;
    }

private:
    const unsigned char* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

/// The map last restored, kept with the cells as a snapshot stores them, so that the next snapshot of
/// that map (a batch of simulators of one map is restored one after another) takes the same parts
/// instead of building them again. Maps above `most_cells_kept` cells are not kept, so that a big map
/// does not stay in memory for good.
struct KeptMap {
    std::vector<std::int32_t> stored;       ///< the cells as a snapshot stores them, row by row
    std::shared_ptr<const MapParts> parts;  ///< what the simulators restored on it share
};
constexpr std::uint64_t most_cells_kept = std::uint64_t{1} << 20;

std::shared_ptr<const KeptMap> kept_map(const std::shared_ptr<const KeptMap>* replace = nullptr) {
    // Never destroyed: a thread may restore while the process exits.
    static auto* lock = new std::mutex();
    static auto* kept = new std::shared_ptr<const KeptMap>();
    const std::lock_guard<std::mutex> guard(*lock);
    if (replace != nullptr) *kept = *replace;
    return *kept;
}

/// Values read and checked at a time: a run that stays in the first-level cache between the two.
constexpr std::size_t chunk_values = 2048;

/// Whether every value is finite, in a pass without a branch per value.
template <typename Value>
bool all_finite(const Value* values, std::size_t count) {
    if constexpr (std::is_integral_v<Value>) {
        return true;
    } else {
        static_assert(sizeof(Value) == 8, "doubles");
        // A double is not finite exactly when its eleven exponent bits are all set.
        constexpr std::uint64_t exponent = 0x7ff0000000000000ULL;
        std::uint64_t any = 0;
        for (std::size_t k = 0; k < count; ++k) {
            std::uint64_t bits;
            std::memcpy(&bits, values + k, sizeof bits);
            any |= static_cast<std::uint64_t>((bits & exponent) == exponent);
        }
        return any == 0;
    }
}

/// Whether every one of n (x, y) pairs lies strictly between -1 and (x_end, y_end), NaN outside: four
/// pairs a vector at a time (the compiler's vector extension), the rest one by one.
bool all_inside(const double* xy, std::size_t n, double x_end, double y_end) {
    typedef double Eight __attribute__((vector_size(64)));
    typedef std::int64_t Flags __attribute__((vector_size(64)));
    const Eight low = {-1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0};
    const Eight high = {x_end, y_end, x_end, y_end, x_end, y_end, x_end, y_end};
    Flags inside = {-1, -1, -1, -1, -1, -1, -1, -1};
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        Eight values;
        std::memcpy(&values, xy + 2 * k, sizeof values);
        inside &= (values > low) & (values < high);
    }
    bool all = true;
    for (int lane = 0; lane < 8; ++lane) all = all && inside[lane] != 0;
    for (; k < n; ++k) all = all && xy[2 * k] > -1.0 && xy[2 * k] < x_end && xy[2 * k + 1] > -1.0 && xy[2 * k + 1] < y_end;
    return all;
}

[[noreturn]] void bad(const std::string& message) { throw std::invalid_argument("snapshot: " + message); }

// Refuses NaN as well as both infinities.
void check_finite(double value, const char* what) {
    if (!std::isfinite(value)) bad(std::string(what) + " is not a finite number");
}

/// Writes each field of the table in its turn.
struct Saver {
    // A reference, so a copy of this visitor still appends to the same stream.
    Writer& out;

    void operator()(const Field&, double value) { out.f64(value); }
    void operator()(const Field&, std::int32_t value) { out.i32(value); }
    void operator()(const Field&, float value) { out.f32(value); }
    void operator()(const Field&, bool value) { out.u8(value ? 1 : 0); }
    void operator()(const Field&, std::int64_t value) { out.u64(static_cast<std::uint64_t>(value)); }
    void operator()(const Field&, const std::vector<std::uint8_t>& flags) {
        out.u64(static_cast<std::uint64_t>(flags.size()));
        for (const std::uint8_t flag : flags) out.u8(flag);
    }
    void operator()(const Field&, const std::shared_ptr<const MapParts>& parts) {
        const MAP& map = parts->map;
        out.i32(map.x_size);
        out.i32(map.y_size);
        std::vector<std::int32_t> row(static_cast<std::size_t>(map.y_size));
        for (std::int32_t x = 0; x < map.x_size; ++x) {
            for (std::int32_t y = 0; y < map.y_size; ++y) row[static_cast<std::size_t>(y)] = map.value(x, y);
            out.array(row.data(), row.size());
        }
    }
    void operator()(const Field&, const MT19937Block& rng) {
        const GeneratorState state = save_generator(rng);
        out.array(state.words, GeneratorState::words_count);
        out.u32(state.index);
    }
    template <typename Matrix>
    void operator()(const Field& field, const Matrix& matrix) {
        // Source points are one (x, y) pair per source; the other matrices carry their shape.
        if (field.rule != Field::pairs) {
            out.i32(static_cast<std::int32_t>(matrix.rows()));
            out.i32(static_cast<std::int32_t>(matrix.cols()));
        }
        out.array(matrix.data(), static_cast<std::size_t>(matrix.size()));
    }
    void operator()(const Field&, const Particles& particles) {
        out.u8(particles.unset() ? 0 : 1);
        out.u64(static_cast<std::uint64_t>(particles.cols()));
        out.array(particles.data(), static_cast<std::size_t>(2 * particles.cols()));
    }
    void operator()(const Field&, const VectorXd& wind) {
        out.u32(static_cast<std::uint32_t>(wind.size()));
        out.array(wind.data(), static_cast<std::size_t>(wind.size()));
    }
    void operator()(const Field&, const std::array<std::int64_t, event_kinds>& counts) {
        for (const std::int64_t count : counts) out.u64(static_cast<std::uint64_t>(count));
    }
};

/// Reads each field of the table into a blank simulator, checking every value as it comes; the fields
/// a format version did not have keep the blank simulator's values.
class Loader {
public:
    // Holds the simulator being filled as well as the stream, because the map and source count
    // already read decide the shape of later fields.
    Loader(Reader& in, std::uint32_t version, SIMULATOR& simulator) : in_(in), version_(version), simulator_(simulator) {}

    /// The cells of a map that is not the kept one, as stored, to keep once the snapshot is taken
    /// (empty when the map is the kept one or too big to keep).
    std::vector<std::int32_t> stored;

    template <typename T>
    void operator()(const Field& field, T& value) {
        // A skipped field must consume no bytes: with `since` 2 and a version 1 stream, the next
        // bytes already belong to the following field.
        if (version_ >= field.since) read(field, value);
    }

private:
    void read(const Field& field, double& value) {
        value = in_.f64(field.name);
        if (field.rule == Field::finite || field.rule == Field::positive) check_finite(value, field.name);
        if (field.rule == Field::positive && !(value > 0)) bad(std::string(field.name) + " must be positive");
    }
    void read(const Field& field, std::int32_t& value) {
        value = in_.i32(field.name);
        if (field.rule == Field::non_negative && value < 0) {
            bad(std::string(field.name) + " is negative (" + std::to_string(value) + ")");
        }
    }
    void read(const Field& field, float& value) { value = in_.f32(field.name); }
    void read(const Field& field, bool& value) { value = in_.flag(field.name); }
    void read(const Field& field, std::int64_t& value) {
        const std::uint64_t stored = in_.u64(field.name);
        if (stored > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            bad(std::string(field.name) + " is beyond 2^63 - 1");
        }
        value = static_cast<std::int64_t>(stored);
    }
    void read(const Field& field, std::vector<std::uint8_t>& flags) {
        const std::uint64_t count = in_.u64(field.name);
        in_.need(count, 1, field.name);
        flags.resize(static_cast<std::size_t>(count));
        for (std::uint8_t& flag : flags) flag = in_.flag(field.name) ? 1 : 0;
    }
    void read(const Field&, std::shared_ptr<const MapParts>& parts) {
        const std::int32_t xs = in_.i32("map x_size");
        const std::int32_t ys = in_.i32("map y_size");
        if (xs < 0 || ys < 0) bad("map dimensions " + std::to_string(xs) + " x " + std::to_string(ys) + " are impossible");
        const std::uint64_t cells = static_cast<std::uint64_t>(xs) * static_cast<std::uint64_t>(ys);
        in_.need(cells, 4, "map cells");
        if (little_endian_host && cells > 0) {
            const std::shared_ptr<const KeptMap> known = kept_map();
            if (known && known->parts->map.x_size == xs && known->parts->map.y_size == ys &&
                std::memcmp(known->stored.data(), in_.here(), static_cast<std::size_t>(cells) * 4) == 0) {
                parts = known->parts;
                simulator_.map = &parts->map;
                in_.skip(static_cast<std::size_t>(cells) * 4);
                return;
            }
            if (cells <= most_cells_kept) {
                stored.resize(static_cast<std::size_t>(cells));
                std::memcpy(stored.data(), in_.here(), static_cast<std::size_t>(cells) * 4);
            }
        }
        // Stored row by row; the matrix is column-major, so the rows are read into its transpose.
        Eigen::Matrix<std::int32_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> rows_first(xs, ys);
        in_.array(rows_first.data(), static_cast<std::size_t>(cells), "map cells");
        parts = std::make_shared<const MapParts>(MAP(MatrixXi(rows_first)));
        simulator_.map = &parts->map;
    }
    void read(const Field&, MT19937Block& rng) {
        GeneratorState state{};
        in_.array(state.words, GeneratorState::words_count, "generator state");
        state.index = in_.u32("generator index");
        if (state.index > static_cast<std::uint32_t>(GeneratorState::words_count)) {
            bad("generator index " + std::to_string(state.index) + " is beyond 624");
        }
        load_generator(rng, state);
    }
    template <typename Matrix>
    void read(const Field& field, Matrix& matrix) {
        using Value = typename Matrix::Scalar;
        Eigen::Index rows = 2;
        Eigen::Index cols = simulator_.number_of_sources;
        if (field.rule != Field::pairs) {
            const bool map_layout = field.rule == Field::map_layout;
            shape(map_layout ? xs() : ys(), map_layout ? ys() : xs(), field.name, rows, cols);
        }
        in_.need(static_cast<std::uint64_t>(rows * cols), sizeof(Value), field.name);
        matrix.resize(rows, cols);
        const auto size = static_cast<std::size_t>(rows * cols);
        if (field.rule != Field::field_layout) {
            in_.array(matrix.data(), size, field.name);
            return;
        }
        // Read and checked a cache-sized run at a time.
        for (std::size_t first = 0; first < size; first += chunk_values) {
            const std::size_t end = std::min(size, first + chunk_values);
            in_.array(matrix.data() + first, end - first, field.name);
            if (!all_finite(matrix.data() + first, end - first)) bad(std::string(field.name) + " is not a finite number");
        }
    }
    void read(const Field&, Particles& particles) {
        const bool set = in_.flag("particle flag");
        const std::uint64_t count = in_.u64("particle count");
        if (!set && count != 0) bad("particles are recorded although the particle field is unset");
        in_.need(count, 16, "particles");
        if (!set) return;
        // Read straight into the field's storage (a refused snapshot's simulator is thrown away).
        double* positions = particles.replace(static_cast<Eigen::Index>(count));
        const auto x_end = static_cast<double>(xs());
        const auto y_end = static_cast<double>(ys());
        // Every live particle lies in a cell of the map; anything else cannot come from a simulator.
        const auto inside = [&](std::uint64_t k) {
            const double px = positions[2 * k];
            const double py = positions[2 * k + 1];
            return px > -1.0 && px < x_end && py > -1.0 && py < y_end;
        };
        // Read and checked a cache-sized run at a time, the check a branch-free pass over the run.
        for (std::uint64_t first = 0; first < count; first += chunk_values / 2) {
            const std::uint64_t end = std::min(count, first + chunk_values / 2);
            in_.array(positions + 2 * first, static_cast<std::size_t>(2 * (end - first)), "particles");
            if (all_inside(positions + 2 * first, static_cast<std::size_t>(end - first), x_end, y_end)) continue;
            for (std::uint64_t k = first; k < end; ++k) {
                if (!inside(k)) bad("particle " + std::to_string(k) + " lies outside the map or is not a number");
            }
        }
    }
    void read(const Field& field, VectorXd& wind) {
        const std::uint32_t size = in_.u32("wind size");
        if (size != 0 && size != 2) bad("wind has " + std::to_string(size) + " elements, expected 0 or 2");
        wind.resize(size);
        for (std::uint32_t k = 0; k < size; ++k) {
            wind(k) = in_.f64(field.name);
            check_finite(wind(k), field.name);
        }
    }
    void read(const Field& field, std::array<std::int64_t, event_kinds>& counts) {
        for (std::size_t k = 0; k < event_kinds; ++k) {
            const std::uint64_t count = in_.u64(field.name);
            if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                bad(std::string("the count of ") + event_names[k] + " events is beyond 2^63 - 1");
            }
            counts[k] = static_cast<std::int64_t>(count);
        }
    }

    // Both helpers dereference the map, and a blank simulator has none: the table must list the
    // map before any field that calls them.
    std::int32_t xs() const { return simulator_.map->x_size; }
    std::int32_t ys() const { return simulator_.map->y_size; }

    /// A matrix's shape: either empty (0 x 0) or exactly the expected one.
    void shape(Eigen::Index rows, Eigen::Index cols, const char* what, Eigen::Index& out_rows, Eigen::Index& out_cols) {
        const std::int32_t r = in_.i32(what);
        const std::int32_t c = in_.i32(what);
        // Both numbers must be 0 to mean a matrix that was not built; for a 4 x 3 map, 0 x 3 is
        // refused.
        const bool empty = r == 0 && c == 0;
        if (!empty && (r != rows || c != cols)) {
            bad(std::string(what) + " has shape " + std::to_string(r) + " x " + std::to_string(c) + ", expected 0 x 0 or " +
                std::to_string(rows) + " x " + std::to_string(cols));
        }
        out_rows = r;
        out_cols = c;
    }

    Reader& in_;
    std::uint32_t version_;
    SIMULATOR& simulator_;
};

/// Copies each field of the table from one simulator to another.
struct Copier {
    template <typename T>
    void operator()(const Field&, T& to, const T& from) {
        to = from;
    }
    /// The map and its parts are shared, never copied: nothing changes them once built.
    void operator()(const Field&, std::shared_ptr<const MapParts>&, const std::shared_ptr<const MapParts>&) {}
    void operator()(const Field&, Particles& to, const Particles& from) {
        if (!from.unset()) to.assign(from);
    }
};

/// The emission credit a simulator can hold. A source's release loop ends when the credit no longer
/// pays for a particle (credit * dt <= 1), when the fuel is gone, or when spending a unit leaves the
/// credit unchanged, which needs a credit of 2^24 or more. Where dt, flow and the sources keep the
/// credit below that size, a simulator with fuel left ends every step with credit * dt <= 1, and one
/// without holds at most what one step adds on top of that; a credit past those bounds would make the
/// next step release the whole fuel at once, which no simulator with these parameters ever does.
void check_credit(const SIMULATOR& s) {
    // The bounds below need a positive dt and a finite flow; without them no judgement is made. A
    // NaN dt also returns here.
    if (!(s.dt > 0.0) || !std::isfinite(s.flow)) return;
    // The credit at which release stops plus what one step adds: dt 0.5, flow 2 and 3 sources give
    // 2 + 6 = 8.
    const double most = 1.0 / s.dt + std::max(s.flow, 0.0) * static_cast<double>(s.number_of_sources);
    // From 2^24 on, a float no longer changes when 1 is subtracted from some values, so the
    // argument for the bounds breaks down. The negated comparison also leaves on NaN.
    if (!(most < 16777216.0)) return;
    const double credit = static_cast<double>(s.emission_credit);
    const bool lowest = s.flow < 0.0 || credit >= -1.0;
    // With fuel left and dt 0.5, a credit of 2 passes and 2.1 does not. Without fuel, the limit of
    // 8 from the example above becomes a little over 9, the margin absorbing float rounding.
    const bool highest = s.source_fuel > 0 ? credit * s.dt <= 1.0 : credit <= most * (1.0 + 0x1p-20) + 1.0;
    // The finite test is needed for minus infinity, which meets both bounds when flow is negative;
    // NaN already fails the upper one.
    if (!std::isfinite(credit) || !lowest || !highest) {
        bad("emission_credit " + std::to_string(credit) + " is beyond what a simulator with dt " + std::to_string(s.dt) +
            ", flow " + std::to_string(s.flow) + ", " + std::to_string(s.number_of_sources) + " sources and fuel " +
            std::to_string(s.source_fuel) + " can hold");
    }
}

/// Checks what holds between the fields of every simulator: an episode has all its parts, the counts
/// are the particles of each cell, the sources lie on water, the credit is one the simulator can hold.
void check_consistent(const SIMULATOR& s, bool has_episode) {
    const std::int32_t xs = s.map->x_size;
    const std::int32_t ys = s.map->y_size;
    const auto& positions = s.contamination_position;
    if (has_episode && !s.initiated) bad("an episode is recorded but the simulator is not initiated");
    if (has_episode && (positions.unset() || s.density.rows() != xs || s.density.cols() != ys || s.v.rows() != ys ||
                        s.u.rows() != ys || s.wind_speed.size() != 2)) {
        bad("an episode is recorded but its particles, counts, current or wind are missing");
    }
    if (!has_episode && (!positions.unset() || s.density.size() != 0 || s.v.size() != 0 || s.u.size() != 0 ||
                         s.wind_speed.size() != 0)) {
        bad("particles, counts, current or wind are recorded without an episode");
    }
    check_credit(s);
    const auto alive = static_cast<std::int64_t>(positions.cols());
    if (!s.stranding && (!s.stranded.empty() || s.first_stranding.size() != 0)) {
        bad("a stranded state is recorded while stranding is off");
    }
    if (s.stranding && static_cast<std::int64_t>(s.stranded.size()) != alive) {
        bad("stranded holds " + std::to_string(s.stranded.size()) + " flags for " + std::to_string(alive) + " particles");
    }
    if ((s.first_stranding.array() < -1).any()) bad("first_stranding holds a step below -1");
    if (s.particles_gone > s.particles_released || s.particles_released - s.particles_gone != alive) {
        bad("particles_released " + std::to_string(s.particles_released) + " is not the " + std::to_string(alive) +
            " particles alive and the " + std::to_string(s.particles_gone) + " gone");
    }
    if (!has_episode) return;
    const std::size_t cells = static_cast<std::size_t>(xs) * static_cast<std::size_t>(ys);
    // The recount's buffer is kept between restores on this thread and left zero-filled, so that a
    // restore touches no fresh pages for it; a bigger map's is made for the one call. Counts of 32 bits
    // (half the cache lines of 64) hold any count a snapshot that fits in memory can give: fewer than
    // 2^31 particles, 16 bytes each.
    if (positions.cols() > std::numeric_limits<std::int32_t>::max()) bad("more than 2^31 - 1 particles");
    constexpr std::size_t most_cells_kept_counted = std::size_t{1} << 22;
    thread_local std::vector<std::int32_t> kept_recount;
    std::vector<std::int32_t> own_recount;
    std::vector<std::int32_t>& recount = cells <= most_cells_kept_counted ? kept_recount : own_recount;
    if (recount.size() < cells) recount.assign(cells, 0);
    for (Eigen::Index k = 0; k < positions.cols(); ++k) {
        const auto cx = static_cast<std::int64_t>(static_cast<std::int32_t>(positions(0, k)));
        const auto cy = static_cast<std::int64_t>(static_cast<std::int32_t>(positions(1, k)));
        recount[static_cast<std::size_t>(cx + cy * xs)] += 1;
    }
    // The counts are column-major, cell x + y * x_size, as the recount: one pass, a cache-sized run
    // at a time, finds whether any differs and zeroes the buffer again.
    const std::int32_t* counts = s.density.data();
    std::int32_t* recounted = recount.data();
    std::size_t first_different = cells;
    for (std::size_t first = 0; first < cells; first += chunk_values) {
        const std::size_t end = std::min(cells, first + chunk_values);
        std::int32_t differs = 0;
        for (std::size_t k = first; k < end; ++k) differs |= counts[k] ^ recounted[k];
        if (differs != 0 && first_different == cells) {
            first_different = first;
            while (counts[first_different] == recounted[first_different]) ++first_different;
        }
        std::fill(recounted + first, recounted + end, 0);
    }
    if (first_different < cells) {
        // The cell the error names, recounted
        const auto x = static_cast<Eigen::Index>(first_different % static_cast<std::size_t>(xs));
        const auto y = static_cast<Eigen::Index>(first_different / static_cast<std::size_t>(xs));
        std::int32_t there = 0;
        for (Eigen::Index k = 0; k < positions.cols(); ++k) {
            there += static_cast<std::int32_t>(positions(0, k)) == x && static_cast<std::int32_t>(positions(1, k)) == y;
        }
        bad("the count of cell (" + std::to_string(x) + ", " + std::to_string(y) + ") is " +
            std::to_string(s.density(x, y)) + " but " + std::to_string(there) + " particles lie there");
    }
    for (Eigen::Index k = 0; k < s.source_points.cols(); ++k) {
        const std::int32_t sx = s.source_points(0, k);
        const std::int32_t sy = s.source_points(1, k);
        if (sx < 0 || sx >= xs || sy < 0 || sy >= ys || !s.water_at(sx, sy)) {
            bad("source " + std::to_string(k) + " at (" + std::to_string(sx) + ", " + std::to_string(sy) +
                ") is not a water cell of the map");
        }
    }
}

}  // namespace

// Before C++17 a static constexpr array whose address is used, as append and memcmp do here, needs
// this definition outside the class.
constexpr char SnapshotAccess::magic[8];

std::string SnapshotAccess::save(const SIMULATOR& s) {
    Writer out;
    const auto cells = static_cast<std::size_t>(s.map->x_size) * static_cast<std::size_t>(s.map->y_size);
    // An estimate that spares regrowth while appending: 256 bytes for the header and small fields,
    // 625 words for the generator and its index, 8 bytes per source and 16 per particle. Being too
    // low costs a reallocation, not correctness.
    out.bytes.reserve(256 + 4 * 625 + 8 * static_cast<std::size_t>(s.source_points.cols()) + 4 * cells +
                      16 * static_cast<std::size_t>(s.contamination_position.cols()) +
                      4 * static_cast<std::size_t>(s.density.size()) + 8 * static_cast<std::size_t>(s.u.size() + s.v.size()));
    out.bytes.append(magic, sizeof magic);
    out.u32(format_version);
    fields(Saver{out}, s);
    // `bytes` is a member of a local, not a local itself, so without the move the whole string
    // would be copied.
    return std::move(out.bytes);
}

std::unique_ptr<SIMULATOR> SnapshotAccess::load(const unsigned char* data, std::size_t size) {
    Reader in(data, size);
    if (size < sizeof magic || std::memcmp(data, magic, sizeof magic) != 0) {
        bad("not a kalvora snapshot (its first 8 bytes are not the magic \"KALVSNAP\")");
    }
    for (std::size_t k = 0; k < sizeof magic; ++k) in.u8("magic");
    const std::uint32_t version = in.u32("format version");
    if (version < 1 || version > format_version) {
        bad("format version " + std::to_string(version) + " is " + (version > format_version ? "newer than" : "not") +
            " a version this kalvora reads (1 to " + std::to_string(format_version) + ")");
    }
    std::unique_ptr<SIMULATOR> simulator(new SIMULATOR(SIMULATOR::Blank{}));
    Loader loader(in, version, *simulator);
    fields(loader, *simulator);
    if (in.left() != 0) bad(std::to_string(in.left()) + " bytes follow the end of the snapshot");
    // Older formats kept no release counts: every particle alive was released and none has gone.
    if (version < 3) simulator->particles_released = static_cast<std::int64_t>(simulator->contamination_position.cols());
    check_consistent(*simulator, simulator->has_episode);
    simulator->build_restored();
    if (!loader.stored.empty()) {
        auto kept = std::make_shared<KeptMap>();
        kept->stored = std::move(loader.stored);
        kept->parts = simulator->parts;
        const std::shared_ptr<const KeptMap> keep = std::move(kept);
        kept_map(&keep);
    }
    return simulator;
}

std::unique_ptr<SIMULATOR> SnapshotAccess::copy(const SIMULATOR& s) {
    std::unique_ptr<SIMULATOR> simulator(new SIMULATOR(SIMULATOR::Blank{}));
    simulator->take_map(s.parts);
    fields(Copier{}, *simulator, s);
    simulator->copy_built(s);
    return simulator;
}
