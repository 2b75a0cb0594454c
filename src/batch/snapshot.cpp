/*
 * Turns a simulator into a little-endian byte string, rebuilds one from such bytes, and duplicates
 * one directly in memory. Saving and loading walk the same fields in the same order with no tags
 * between them, so a change to one side needs the matching change to the other. Loading checks
 * that there is room before it allocates, then the values, then whether the parts agree, and
 * refuses bad bytes with std::invalid_argument before a simulator is built. Loading and
 * duplicating both construct a simulator with seed 0, overwrite its state and finish by rebuilding
 * what is derived from it.
 */
#include "batch/snapshot.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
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
        static_assert(sizeof(T) == 4 || sizeof(T) == 8, "values of 4 or 8 bytes");
        // An empty matrix may have a null data pointer, which must not reach append.
        if (count == 0) return;
        if (little_endian_host) {
            bytes.append(reinterpret_cast<const char*>(values), count * sizeof(T));
            return;
        }
        // On other hosts each value's bit pattern goes through an integer of the same width;
        // memcpy does this without breaking the aliasing rules.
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
        // Lowest byte first: 0x01020304 is stored as 04 03 02 01.
        for (int shift = 0; shift < 32; shift += 8) u8(static_cast<std::uint8_t>(value >> shift));
    }
    void u64(std::uint64_t value) {
        for (int shift = 0; shift < 64; shift += 8) u8(static_cast<std::uint8_t>(value >> shift));
    }
    void i32(std::int32_t value) { u32(static_cast<std::uint32_t>(value)); }
    // Stores the bit pattern, not a rounded text form, so the exact value comes back, including
    // signed zero and infinities.
    void f32(float value) {
        std::uint32_t bits;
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
    // Borrows the buffer without copying it, so the bytes must outlive the reader.
    Reader(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}

    std::size_t left() const { return size_ - at_; }

    /// Fails unless `count` items of `width` bytes are still there, before anything is allocated for them.
    void need(std::uint64_t count, std::size_t width, const char* what) const {
        // Divides instead of multiplying, because count comes from the input: 2^60 items of 16
        // bytes would wrap to 0 and pass. With 100 bytes left and a width of 16 the limit is 6
        // items, so 7 are refused.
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
        // The byte is widened to unsigned before the shift, since a byte of 0x80 or more shifted
        // by 24 would not fit a signed int.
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
            // The block copy moves the cursor itself; in the loop below, u32 and u64 move it.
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
    // Accepts only the two bytes that save writes, so a 2 is an error and not another way to say
    // true.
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

[[noreturn]] void bad(const std::string& message) { throw std::invalid_argument("snapshot: " + message); }

// Hands the value back so that a check can wrap a read in one expression; NaN is refused as well
// as both infinities.
double finite(double value, const char* what) {
    if (!std::isfinite(value)) bad(std::string(what) + " is not a finite number");
    return value;
}

/// A matrix's shape: either empty (0 x 0) or exactly the expected one.
void shape(Reader& in, Eigen::Index rows, Eigen::Index cols, const char* what, Eigen::Index& out_rows,
           Eigen::Index& out_cols) {
    const std::int32_t r = in.i32(what);
    const std::int32_t c = in.i32(what);
    // Both sizes must be 0 to count as empty: 0 x 7 is refused unless it is the expected shape.
    const bool empty = r == 0 && c == 0;
    if (!empty && (r != rows || c != cols)) {
        bad(std::string(what) + " has shape " + std::to_string(r) + " x " + std::to_string(c) + ", expected 0 x 0 or " +
            std::to_string(rows) + " x " + std::to_string(cols));
    }
    out_rows = r;
    out_cols = c;
}

}  // namespace

// Before C++17 a static constexpr array needs this definition, because its address is passed to
// append and memcmp.
constexpr char SnapshotAccess::magic[8];

// Takes no lock, so the caller must keep other threads from stepping the simulator while its
// fields are read.
std::string SnapshotAccess::save(const SIMULATOR& s) {
    Writer out;
    const auto cells = static_cast<std::size_t>(s.map->x_size) * static_cast<std::size_t>(s.map->y_size);
    // Only an estimate that avoids repeated growth: 625 stands for the 624 generator words and
    // their index, and 256 leaves room for the scalars. If it falls short, the string simply
    // grows.
    out.bytes.reserve(256 + 4 * 625 + 8 * static_cast<std::size_t>(s.source_points.cols()) + 4 * cells +
                      16 * static_cast<std::size_t>(s.contamination_position.cols()) +
                      4 * static_cast<std::size_t>(s.density.size()) + 8 * static_cast<std::size_t>(s.u.size() + s.v.size()));
    out.bytes.append(magic, sizeof magic);
    out.u32(format_version);

    out.f64(s.dt);
    out.f64(s.kw);
    out.f64(s.kc);
    out.f64(s.gamma);
    out.f64(s.flow);
    out.i32(s.number_of_sources);
    out.i32(s.max_contamination_value);
    out.i32(s.source_fuel);
    out.i32(s.random_seed);
    out.u8(s.triangular ? 1 : 0);
    out.f64(s.kernel_sigma);
    out.f64(s.current_scale);
    out.f64(s.current_exponent);

    out.f32(s.emission_credit);
    out.u8(s.initiated ? 1 : 0);
    out.u8(s.has_episode ? 1 : 0);
    out.i32(s.step_count);

    const MAP& map = *s.map;
    out.i32(map.x_size);
    out.i32(map.y_size);
    // One buffer serves all rows. A 2 x 3 map is written as (0,0), (0,1), (0,2), (1,0), (1,1),
    // (1,2), so y runs fastest, unlike the counts further down, which go out in the matrix's own
    // column order.
    std::vector<std::int32_t> row(static_cast<std::size_t>(map.y_size));
    for (std::int32_t x = 0; x < map.x_size; ++x) {
        for (std::int32_t y = 0; y < map.y_size; ++y) row[static_cast<std::size_t>(y)] = map.value(x, y);
        out.array(row.data(), row.size());
    }

    const GeneratorState state = save_generator(s.rng);
    for (const std::uint32_t word : state.words) out.u32(word);
    out.u32(state.index);

    // No count is written here: load reads as many pairs as number_of_sources says, so the matrix
    // must have that many columns.
    for (Eigen::Index k = 0; k < s.source_points.cols(); ++k) {
        out.i32(s.source_points(0, k));
        out.i32(s.source_points(1, k));
    }

    const auto& particles = s.contamination_position;
    // The flag keeps an unset particle field apart from one that is set but holds no particles;
    // the count is 0 in both cases.
    out.u8(particles.unset() ? 0 : 1);
    out.u64(static_cast<std::uint64_t>(particles.cols()));
    // Each particle is one column of two doubles, so the values run x0, y0, x1, y1 and so on.
    out.array(particles.data(), static_cast<std::size_t>(2 * particles.cols()));

    out.i32(static_cast<std::int32_t>(s.density.rows()));
    out.i32(static_cast<std::int32_t>(s.density.cols()));
    out.array(s.density.data(), static_cast<std::size_t>(s.density.size()));
    // v goes before u, and load puts them back by position, so the order matters.
    for (const MatrixXd* field : {&s.v, &s.u}) {
        out.i32(static_cast<std::int32_t>(field->rows()));
        out.i32(static_cast<std::int32_t>(field->cols()));
        out.array(field->data(), static_cast<std::size_t>(field->size()));
    }
    out.u32(static_cast<std::uint32_t>(s.wind_speed.size()));
    for (Eigen::Index k = 0; k < s.wind_speed.size(); ++k) out.f64(s.wind_speed(k));
    // The move is spelled out because a member of a local object is not moved by a plain return;
    // it would be copied.
    return std::move(out.bytes);
}

std::unique_ptr<SIMULATOR> SnapshotAccess::load(const unsigned char* data, std::size_t size) {
    Reader in(data, size);
    // The size is tested first, so that memcmp does not read past the end of a short input.
    if (size < sizeof magic || std::memcmp(data, magic, sizeof magic) != 0) {
        bad("not a kalvora snapshot (its first 8 bytes are not the magic \"KALVSNAP\")");
    }
    // The comparison above looked at the raw data, so the reader still has to be moved past the
    // magic.
    for (std::size_t k = 0; k < sizeof magic; ++k) in.u8("magic");
    const std::uint32_t version = in.u32("format version");
    // Only the exact version is read; there is no conversion from older ones.
    if (version != format_version) {
        bad("format version " + std::to_string(version) + " is " + (version > format_version ? "newer than" : "not") +
            " the version this kalvora reads (" + std::to_string(format_version) + ")");
    }

    const double dt = in.f64("dt");
    const double kw = in.f64("kw");
    const double kc = in.f64("kc");
    const double gamma = in.f64("gamma");
    const double flow = in.f64("flow");
    const std::int32_t sources = in.i32("number_of_sources");
    const std::int32_t cap = in.i32("max_contamination_value");
    const std::int32_t fuel = in.i32("source_fuel");
    const std::int32_t seed = in.i32("random_seed");
    const bool triangular = in.flag("triangular");
    const double sigma = finite(in.f64("kernel_sigma"), "kernel_sigma");
    const double current_scale = finite(in.f64("current_scale"), "current_scale");
    const double current_exponent = finite(in.f64("current_exponent"), "current_exponent");
    if (sources < 0) bad("number_of_sources is negative (" + std::to_string(sources) + ")");
    if (!(sigma > 0)) bad("kernel_sigma must be positive");

    const float credit = in.f32("emission_credit");
    const bool initiated = in.flag("initiated");
    const bool has_episode = in.flag("episode flag");
    const std::int32_t step_count = in.i32("step_count");
    // The reverse is allowed: a simulator may be initiated and have no episode.
    if (has_episode && !initiated) bad("an episode is recorded but the simulator is not initiated");
    if (step_count < 0) bad("step_count is negative (" + std::to_string(step_count) + ")");
    // A step counter at 2147483647 could not be raised by one without signed overflow.
    if (step_count == std::numeric_limits<std::int32_t>::max()) bad("step_count is at its largest value: no step could follow");

    const std::int32_t xs = in.i32("map x_size");
    const std::int32_t ys = in.i32("map y_size");
    if (xs < 0 || ys < 0) bad("map dimensions " + std::to_string(xs) + " x " + std::to_string(ys) + " are impossible");
    // Widened before multiplying: 70000 x 70000 is 4.9 billion and does not fit 32 bits, while two
    // non-negative 32-bit sizes cannot overflow 64.
    const std::uint64_t cells = static_cast<std::uint64_t>(xs) * static_cast<std::uint64_t>(ys);
    // Must come before the matrix is created: a short input claiming 100000 x 100000 cells is
    // refused here instead of asking for 40 GB.
    in.need(cells, 4, "map cells");
    // Stored row by row; the matrix is column-major, so the rows are read into its transpose.
    Eigen::Matrix<std::int32_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> rows_first(xs, ys);
    in.array(rows_first.data(), static_cast<std::size_t>(cells), "map cells");
    MatrixXi base = rows_first;
    // Refers to base and does not copy it, so it may be used only until base is moved into the new
    // simulator.
    const auto base_value = [&base](std::int32_t x, std::int32_t y) { return base(x, y); };

    GeneratorState state{};
    // The added 1 is the index, stored as a word after the others: 625 x 4 = 2500 bytes.
    in.need(GeneratorState::words_count + 1, 4, "generator state");
    for (auto& word : state.words) word = in.u32("generator state");
    state.index = in.u32("generator index");
    // 624 itself is accepted, as an index equal to the word count is how a Mersenne Twister marks
    // a used-up block.
    if (state.index > static_cast<std::uint32_t>(GeneratorState::words_count)) {
        bad("generator index " + std::to_string(state.index) + " is beyond 624");
    }

    in.need(static_cast<std::uint64_t>(sources), 8, "source points");
    MatrixXi points(2, sources);
    for (std::int32_t k = 0; k < sources; ++k) {
        points(0, k) = in.i32("source points");
        points(1, k) = in.i32("source points");
    }

    const bool particles_set = in.flag("particle flag");
    const std::uint64_t count = in.u64("particle count");
    if (!particles_set && count != 0) bad("particles are recorded although the particle field is unset");
    // Also bounds count by the input's length, which keeps the cast to a signed index and the
    // product 2 * count below from overflowing.
    in.need(count, 16, "particles");
    MatrixXd positions(2, static_cast<Eigen::Index>(count));
    in.array(positions.data(), static_cast<std::size_t>(2 * count), "particles");
    for (std::uint64_t k = 0; k < count; ++k) {
        const auto c = static_cast<Eigen::Index>(k);
        // Every live particle lies in a cell of the map; anything else cannot come from a simulator.
        const double px = positions(0, c);
        const double py = positions(1, c);
        // The lower bound is -1 because the cast to an integer cell truncates towards zero, so
        // -0.5 falls in cell 0. On a map 120 wide 119.9 passes and 120.0 does not. The test is
        // negated as a whole so that NaN, which fails every comparison, is refused. The recount
        // below relies on these bounds for its index.
        if (!(px > -1.0 && px < static_cast<double>(xs) && py > -1.0 && py < static_cast<double>(ys))) {
            bad("particle " + std::to_string(k) + " lies outside the map or is not a number");
        }
    }

    Eigen::Index rows = 0;
    Eigen::Index cols = 0;
    shape(in, xs, ys, "density", rows, cols);
    in.need(static_cast<std::uint64_t>(rows * cols), 4, "density");
    MatrixXi density(rows, cols);
    in.array(density.data(), static_cast<std::size_t>(rows * cols), "density");
    MatrixXd fields[2];
    const char* names[2] = {"current v", "current u"};
    for (int f = 0; f < 2; ++f) {
        // The current fields are stored as (y, x), so the expected shape is the transpose of that
        // of the counts.
        shape(in, ys, xs, names[f], rows, cols);
        in.need(static_cast<std::uint64_t>(rows * cols), 8, names[f]);
        fields[f].resize(rows, cols);
        in.array(fields[f].data(), static_cast<std::size_t>(rows * cols), names[f]);
        if (!fields[f].allFinite()) bad(std::string(names[f]) + " is not a finite number");
    }
    const std::uint32_t wind_size = in.u32("wind size");
    if (wind_size != 0 && wind_size != 2) bad("wind has " + std::to_string(wind_size) + " elements, expected 0 or 2");
    VectorXd wind(wind_size);
    for (std::uint32_t k = 0; k < wind_size; ++k) wind(k) = finite(in.f64("wind"), "wind");
    // Bytes left over would mean that the sizes read do not describe the whole input.
    if (in.left() != 0) bad(std::to_string(in.left()) + " bytes follow the end of the snapshot");

    // For the currents the row count is enough on a map with cells, since shape() has let through
    // only 0 x 0 or ys x xs.
    if (has_episode && (!particles_set || density.rows() != xs || density.cols() != ys || fields[0].rows() != ys ||
                        fields[1].rows() != ys || wind_size != 2)) {
        bad("an episode is recorded but its particles, counts, current or wind are missing");
    }
    // The opposite rule: without an episode these parts must all be absent, so no half-filled
    // state gets through.
    if (!has_episode && (particles_set || density.size() != 0 || fields[0].size() != 0 || fields[1].size() != 0 ||
                         wind_size != 0)) {
        bad("particles, counts, current or wind are recorded without an episode");
    }
    if (has_episode) {
        // A simulator's counts are always the number of its particles in each cell, and its sources
        // always lie on water; a snapshot that says otherwise was not written by one.
        std::vector<std::int64_t> recount(static_cast<std::size_t>(cells), 0);
        for (Eigen::Index k = 0; k < positions.cols(); ++k) {
            const auto cx = static_cast<std::int64_t>(static_cast<std::int32_t>(positions(0, k)));
            const auto cy = static_cast<std::int64_t>(static_cast<std::int32_t>(positions(1, k)));
            // With xs = 120 a particle at (-0.5, 2.7) is counted in cell (0, 2), at index 0 + 2 *
            // 120 = 240.
            recount[static_cast<std::size_t>(cx + cy * xs)] += 1;
        }
        for (Eigen::Index y = 0; y < ys; ++y) {
            for (Eigen::Index x = 0; x < xs; ++x) {
                if (density(x, y) != recount[static_cast<std::size_t>(x + y * xs)]) {
                    bad("the count of cell (" + std::to_string(x) + ", " + std::to_string(y) + ") is " +
                        std::to_string(density(x, y)) + " but " + std::to_string(recount[static_cast<std::size_t>(x + y * xs)]) +
                        " particles lie there");
                }
            }
        }
        for (std::int32_t k = 0; k < sources; ++k) {
            const std::int32_t sx = points(0, k);
            const std::int32_t sy = points(1, k);
            // The range tests must stay in front of the map lookup, which would otherwise index
            // outside the matrix.
            if (sx < 0 || sx >= xs || sy < 0 || sy >= ys || base_value(sx, sy) != 1) {
                bad("source " + std::to_string(k) + " at (" + std::to_string(sx) + ", " + std::to_string(sy) +
                    ") is not a water cell of the map");
            }
        }
    }

    // Seeded with 0 so that building neither reads the operating system's entropy nor prints; the
    // generator's state is then set from the snapshot.
    auto simulator = std::make_unique<SIMULATOR>(std::move(base), dt, kw, kc, gamma, flow, sources, cap, fuel, 0, triangular);
    SIMULATOR& s = *simulator;
    // Only records the seed; the sequence of draws continues from the stored generator state.
    s.random_seed = seed;
    load_generator(s.rng, state);
    s.emission_credit = credit;
    s.initiated = initiated;
    s.has_episode = has_episode;
    s.step_count = step_count;
    s.current_scale = current_scale;
    s.current_exponent = current_exponent;
    // The snapshot holds the kernel's width but not its values, so they are built again when the
    // new simulator has another width.
    if (sigma != s.kernel_sigma) {
        s.kernel_sigma = sigma;
        s.kernel_sum = 0.0;
        s.build_kernel();
    }
    s.source_points = std::move(points);
    // Without the flag the field stays unset, so that saving again gives the same flag.
    if (particles_set) s.contamination_position.assign(positions);
    s.density = std::move(density);
    s.v = std::move(fields[0]);
    s.u = std::move(fields[1]);
    s.wind_speed = std::move(wind);
    // Has to follow the assignments above, since it works from the restored state.
    s.rebuild_derived();
    return simulator;
}

// Skips the byte format and its checks, as the source is a live simulator. It takes no lock, so
// the source must not be stepped meanwhile.
std::unique_ptr<SIMULATOR> SnapshotAccess::copy(const SIMULATOR& s) {
    const MAP& map = *s.map;
    MatrixXi base(map.x_size, map.y_size);
    for (std::int32_t y = 0; y < map.y_size; ++y) {
        // The map keeps one vector for each y, indexed by x, so y is the outer loop here.
        const auto& column = map.columns[static_cast<std::size_t>(y)].second;
        for (std::int32_t x = 0; x < map.x_size; ++x) base(x, y) = column[static_cast<std::size_t>(x)];
    }
    // Seeded with 0 so that building neither reads the operating system's entropy nor prints.
    auto simulator = std::make_unique<SIMULATOR>(std::move(base), s.dt, s.kw, s.kc, s.gamma, s.flow, s.number_of_sources,
                                                 s.max_contamination_value, s.source_fuel, 0, s.triangular);
    SIMULATOR& c = *simulator;
    c.random_seed = s.random_seed;
    // Copies the generator's position too: both simulators draw the same numbers next, each from
    // its own generator.
    c.rng = s.rng;
    c.emission_credit = s.emission_credit;
    c.initiated = s.initiated;
    c.has_episode = s.has_episode;
    c.step_count = s.step_count;
    c.current_scale = s.current_scale;
    c.current_exponent = s.current_exponent;
    c.kernel_sigma = s.kernel_sigma;
    c.kernel_sum = s.kernel_sum;
    // Copies the kernel instead of building it again, so it is identical bit for bit; sizeof gives
    // the full size because kernel is an array and not a pointer.
    std::memcpy(c.kernel, s.kernel, sizeof c.kernel);
    c.source_points = s.source_points;
    if (!s.contamination_position.unset()) c.contamination_position.assign(s.contamination_position.matrix());
    c.density = s.density;
    c.v = s.v;
    c.u = s.u;
    c.wind_speed = s.wind_speed;
    c.rebuild_derived();
    return simulator;
}
