// How many distinct keys a stream of hashes holds, estimated in a fixed 1 KiB: a HyperLogLog
// sketch (Flajolet, Fusy, Gandouet, Meunier, 2007) of 2^10 registers, with the small-range
// correction (linear counting) for streams of few keys. Its standard error is about 1.04 /
// sqrt(2^10), some 3%; two sketches of the same hashes agree exactly.
//
// A register is chosen by the hash's lowest 10 bits and keeps the longest run of zero bits
// seen just above them, plus one, looking at 40 bits at most: the top 14 bits, which choose
// the spill's partitions, stay out of it, so that a partition's sketch is as good as any.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace virudi {

class DistinctCount {
  public:
    static constexpr unsigned kRegisterBits = 10;
    static constexpr std::size_t kRegisters = std::size_t{1} << kRegisterBits;

    void add(std::uint64_t hash) noexcept {
        const std::size_t at = hash & (kRegisters - 1);
        // The rank: trailing zeros of the bits above the register's, plus one; a run of more
        // than kRankBits zeros counts as that many (the partitions' bits stay out of it).
        const std::uint64_t rest = (hash >> kRegisterBits) | (std::uint64_t{1} << kRankBits);
        const auto rank = static_cast<std::uint8_t>(std::countr_zero(rest) + 1);
        if (rank > registers_[at]) {
            registers_[at] = rank;
        }
    }

    double estimate() const noexcept {
        double sum = 0;
        std::size_t zeros = 0;
        for (const std::uint8_t r : registers_) {
            sum += std::ldexp(1.0, -static_cast<int>(r));
            zeros += r == 0 ? 1 : 0;
        }
        constexpr double m = kRegisters;
        const double alpha = 0.7213 / (1 + 1.079 / m);
        const double raw = alpha * m * m / sum;
        if (raw <= 2.5 * m && zeros > 0) {  // few keys: counted by the registers left empty
            return m * std::log(m / static_cast<double>(zeros));
        }
        return raw;
    }

  private:
    // Rank bits above the register's: 40 leaves the top 14 bits of a hash to the partitions.
    static constexpr unsigned kRankBits = 40;
    static_assert(kRegisterBits + kRankBits <= 50, "the partitions' bits stay out of the ranks");
    std::array<std::uint8_t, kRegisters> registers_{};
};

}  // namespace virudi
