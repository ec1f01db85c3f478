// The one prefetch schedule of lookups in a KeyIndex, for every road that looks keys up: the
// table slot where a key's search starts is loaded kSlotAhead keys before its lookup, the
// stored key it will be compared with kMatchAhead keys before, so that the cache misses of
// many keys overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "keyIndex.h"

namespace virudi {

// What a lookup does: adds the key (kept first), adds it with its line's place, or stores
// the place over the one there (kept last).
enum class Lookup { first, firstWithPlaces, lastWithPlaces };

// Calls f(kind) with the lookup of a base read keeping the last line of each key, or storing
// places, or neither, as a compile-time constant (kind.value), so each road's loop is made
// for it.
template <class F>
void withLookup(bool keepLast, bool places, const F& f) {
    if (keepLast) {
        f(std::integral_constant<Lookup, Lookup::lastWithPlaces>());
    } else if (places) {
        f(std::integral_constant<Lookup, Lookup::firstWithPlaces>());
    } else {
        f(std::integral_constant<Lookup, Lookup::first>());
    }
}

inline constexpr std::size_t kSlotAhead = 32;   // keys whose slots are loading
inline constexpr std::size_t kMatchAhead = 12;  // keys whose stored keys are loading
static_assert(kMatchAhead < kSlotAhead, "a stored key is found from a slot already loaded");

// Looks up keyOf(0) ... keyOf(n - 1) in `index`, in that order; answer(k, found) is told each
// one's outcome: KeyIndex::kAdded for a key added, otherwise the place stored with its equal
// key (0 with Lookup::first). placeOf(k) is the place of key k's line; `keptBelow` is
// KeyIndex::replace's. A failure of the index propagates after the keys answered before it.
template <Lookup kLookup, class KeyOf, class PlaceOf, class Answer>
void lookUpInOrder(KeyIndex& index, std::size_t n, const KeyOf& keyOf, const PlaceOf& placeOf,
                   std::uint64_t keptBelow, const Answer& answer) {
    for (std::size_t i = 0; i < n && i < kSlotAhead; ++i) {
        index.prefetchSlot(keyOf(i));
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (i + kSlotAhead < n) {
            index.prefetchSlot(keyOf(i + kSlotAhead));
        }
        if (i + kMatchAhead < n) {
            index.prefetchMatch(keyOf(i + kMatchAhead));
        }
        if constexpr (kLookup == Lookup::first) {
            answer(i, index.insert(keyOf(i)) ? KeyIndex::kAdded : std::uint64_t{0});
        } else if constexpr (kLookup == Lookup::firstWithPlaces) {
            answer(i, index.insert(keyOf(i), placeOf(i)));
        } else {
            answer(i, index.replace(keyOf(i), placeOf(i), keptBelow));
        }
    }
}

}  // namespace virudi
