// A place of a line in a run, in 64 bits: the base's index in its run above kPlaceLineBits
// bits, its line number (from 1) in them. Places rise in the order of the run.
#pragma once

#include <cstdint>

namespace virudi {

constexpr unsigned kPlaceLineBits = 40;
constexpr std::uint64_t kPlaceLineMask = (std::uint64_t{1} << kPlaceLineBits) - 1;

}  // namespace virudi
