// Keys a typo apart: after a run has decided its keys, each kept key that lies within a small
// edit distance of an earlier key, with the nearest such key.
//
// Distance counts characters of the folded keys (code points of utf8Fold's compact code, or
// bytes of a Windows-1251 fold), insertions, deletions and substitutions each 1. The search
// is exact: a partition filter finds every candidate (split a key into bound + 1 segments;
// a key within the bound of it holds one of them, shifted by at most the bound), and each
// candidate is checked by a banded edit distance. Segments that many keys share (keys with a
// long common opening) are not listed key by key: the keys sharing one are split again
// without it, so that the candidates stay few.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "linePlace.h"
#include "osFile.h"

namespace virudi {

// How far apart a later key may be from an earlier one, by the later key's length in
// characters.
struct SimilarRule {
    // 0: keys under 8 characters not compared, 1 from 8, 2 from 20; otherwise this distance
    // from 4 characters on.
    unsigned distance = 0;
    static constexpr unsigned kMostDistance = 3;

    unsigned boundFor(std::size_t length) const noexcept {
        if (distance != 0) {
            return length >= 4 ? distance : 0;
        }
        return length < 8 ? 0 : length < 20 ? 1 : 2;
    }
};

// How the folded keys of a run are written.
enum class FoldedCode {
    bytes,    // one byte a character (Windows-1251)
    compact,  // utf8Fold's compact code
};

// The characters of a folded key, each as a number: its code point, or for a byte outside a
// valid sequence a number above every code point.
void charactersOf(std::string_view folded, FoldedCode code, std::vector<char32_t>& out);

// The edit distance of `a` and `b` when it is at most `bound`, otherwise bound + 1.
unsigned editDistanceWithin(const char32_t* a, std::size_t aLength, const char32_t* b,
                            std::size_t bLength, unsigned bound);

// A key of the run, folded, at `place` (where its kept line is, linePlace.h). 24 bytes: a
// run's keys are many.
struct SimilarKey {
    SimilarKey(std::uint64_t at, std::string_view folded) noexcept
        : place(at), bytes(folded.data()), size(static_cast<std::uint32_t>(folded.size())) {}
    std::string_view folded() const noexcept { return {bytes, size}; }

    std::uint64_t place;
    const char* bytes;
    std::uint32_t size;
    std::uint32_t characters = 0;  // counted by the search
};
static_assert(sizeof(SimilarKey) <= 24);

// A compared key within the bound of an earlier one: the nearest earlier one, the earliest
// of those as near.
struct SimilarPair {
    std::uint64_t place = 0;
    std::uint64_t nearPlace = 0;
    unsigned distance = 0;
};

// Every such pair, in the order of the later keys' places; the work split across `threads`.
// Keys at places below `comparedFrom` (a known base's) are only earlier keys; keys of more than
// 65,536 characters are not compared. The keys' bytes must live as long as the call.
// A request to `stop` (when given) ends it, raising Interrupted, between keys.
std::vector<SimilarPair> findSimilarKeys(std::vector<SimilarKey> keys, std::uint64_t comparedFrom,
                                         FoldedCode code, const SimilarRule& rule, unsigned threads,
                                         const StopRequest* stop = nullptr);

}  // namespace virudi
