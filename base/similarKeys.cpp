#include "similarKeys.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "keys.h"
#include "threadScratch.h"

namespace virudi {

namespace {

// No texts of their own: a node of whole keys.
const std::vector<char32_t> kWholeKeys;
// Keys longer than this many characters are not compared; lengths are looked at in bands of
// this many at a time (their nodes made at once, each on a thread).
constexpr std::size_t kLongestCompared = std::size_t{1} << 16;
constexpr std::size_t kBand = 4;

}  // namespace

void charactersOf(std::string_view folded, FoldedCode code, std::vector<char32_t>& out) {
    out.clear();
    const auto* p = reinterpret_cast<const unsigned char*>(folded.data());
    const auto* end = p + folded.size();
    if (code == FoldedCode::bytes) {
        out.assign(p, end);
        return;
    }
    compactCharacters(folded, out);
}

namespace {

// The edit distance of two texts of characters of type C, at most bound + 1.
template <class C>
unsigned distanceWithin(const C* a, std::size_t aLength, const C* b, std::size_t bLength,
                        unsigned bound) {
    while (aLength > 0 && bLength > 0 && *a == *b) {
        ++a, ++b, --aLength, --bLength;
    }
    while (aLength > 0 && bLength > 0 && a[aLength - 1] == b[bLength - 1]) {
        --aLength, --bLength;
    }
    if (aLength > bLength) {
        std::swap(a, b);
        std::swap(aLength, bLength);
    }
    const unsigned over = bound + 1;
    if (bLength - aLength > bound) {
        return over;
    }
    if (aLength == 0) {
        return static_cast<unsigned>(bLength);
    }
    // Rows over `a`, columns over `b`, only the band |i - j| <= bound: every cell outside it is
    // over the bound.
    VIRUDI_THREAD_SCRATCH std::vector<unsigned> rows;
    rows.assign(2 * (bLength + 1), over);
    unsigned* previous = rows.data();
    unsigned* current = previous + bLength + 1;
    for (std::size_t j = 0; j <= std::min<std::size_t>(bLength, bound); ++j) {
        previous[j] = static_cast<unsigned>(j);
    }
    for (std::size_t i = 1; i <= aLength; ++i) {
        const std::size_t from = i > bound ? i - bound : 1;
        const std::size_t to = std::min(bLength, i + bound);
        current[from - 1] =
            from == 1 ? static_cast<unsigned>(std::min<std::size_t>(i, over)) : over;
        unsigned rowLeast = current[from - 1];
        for (std::size_t j = from; j <= to; ++j) {
            unsigned cell = previous[j - 1] + (a[i - 1] != b[j - 1] ? 1u : 0u);
            cell = std::min({cell, previous[j] + 1, current[j - 1] + 1, over});
            current[j] = cell;
            rowLeast = std::min(rowLeast, cell);
        }
        if (to < bLength) {
            current[to + 1] = over;
        }
        if (rowLeast >= over) {
            return over;
        }
        std::swap(previous, current);
    }
    return std::min(previous[bLength], over);
}

}  // namespace

unsigned editDistanceWithin(const char32_t* a, std::size_t aLength, const char32_t* b,
                            std::size_t bLength, unsigned bound) {
    return distanceWithin(a, aLength, b, bLength, bound);
}

namespace {

// Runs `task(i)` for every i below `count` on up to `threads` threads; the first exception
// any of them raises is raised here once all have stopped.
template <class Task>
void inParallel(std::size_t count, unsigned threads, Task&& task) {
    const std::size_t workers = std::max<std::size_t>(1, std::min<std::size_t>(threads, count));
    if (workers == 1) {
        for (std::size_t i = 0; i < count; ++i) {
            task(i);
        }
        return;
    }
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failureLock;
    const auto work = [&] {
        try {
            for (std::size_t i = next++; i < count; i = next++) {
                task(i);
            }
        } catch (...) {
            next = count;
            const std::lock_guard<std::mutex> lock(failureLock);
            if (!failure) {
                failure = std::current_exception();
            }
        }
    };
    std::vector<std::thread> pool;
    for (std::size_t w = 1; w < workers; ++w) {
        pool.emplace_back(work);
    }
    work();
    for (std::thread& t : pool) {
        t.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Polynomial hashes of a text's prefixes, for the hash of any of its substrings at once.
constexpr std::uint64_t kHashBase = 0x9E3779B97F4A7C15ull | 1u;

std::uint64_t mixed(std::uint64_t x) noexcept {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

class PrefixHashes {
  public:
    explicit PrefixHashes(const std::vector<std::uint64_t>& powers) : powers_(&powers) {}
    void of(const char32_t* text, std::size_t length) {
        hashes_.resize(length + 1);
        hashes_[0] = 0;
        for (std::size_t k = 0; k < length; ++k) {
            hashes_[k + 1] = hashes_[k] * kHashBase + text[k] + 1;
        }
    }
    // The hash of segment `segment` (its number in its key), `length` characters from `at`.
    std::uint64_t segment(std::size_t at, std::size_t length, unsigned segment) const noexcept {
        const std::uint64_t h = hashes_[at + length] - hashes_[at] * (*powers_)[length];
        return mixed(h + (std::uint64_t{segment} + 1) * 0xD6E8FEB86659FD93ull);
    }

  private:
    const std::vector<std::uint64_t>* powers_;
    std::vector<std::uint64_t> hashes_;
};

// The keys of the search, in the order of their places, and their characters.
class KeyTexts {
  public:
    KeyTexts(const std::vector<SimilarKey>& keys, FoldedCode code) : keys_(keys), code_(code) {}
    std::size_t size() const noexcept { return keys_.size(); }
    const SimilarKey& operator[](std::size_t id) const noexcept { return keys_[id]; }
    void characters(std::size_t id, std::vector<char32_t>& out) const {
        charactersOf(keys_[id].folded(), code_, out);
    }

  private:
    const std::vector<SimilarKey>& keys_;
    FoldedCode code_;
};

// What one thread's probe needs, reused from probe to probe: hashes and the text with a
// segment taken out, a level each.
struct ProbeScratch {
    // Levels as deep as a node goes (SegmentNode::kDeepest), made at once: a level's are
    // held while the deeper ones are used.
    ProbeScratch(const std::vector<std::uint64_t>& powers, unsigned levels)
        : hashes(levels, PrefixHashes(powers)), rests(levels) {}
    PrefixHashes& hashesAt(unsigned depth) { return hashes.at(depth); }
    std::vector<char32_t>& restAt(unsigned depth) { return rests.at(depth); }
    std::vector<PrefixHashes> hashes;
    std::vector<std::vector<char32_t>> rests;
    std::vector<char32_t> probe;
    std::vector<char32_t> candidate;
    std::vector<std::uint32_t> candidates;
};

// Texts of one length, split into bound + 1 segments, each segment's text listed with the
// texts that hold it. A list of many texts (a segment that many keys share) is not kept as a
// list: its texts, that segment taken out, are split again in a node of their own.
//
// Layout: the lists as one array of segment hashes with the texts' numbers, ascending (12
// bytes a segment of a text); a directory of where each bucket of hashes (by their top bits,
// about four a bucket) starts. The nodes of long lists, few, by hash.
class SegmentNode {
  public:
    static constexpr std::size_t kLongList = 32;
    static constexpr unsigned kDeepest = 6;

    // The texts of keys `ids` (ascending), each `length` characters: `texts` holds them one
    // after the other, or is empty for whole keys (read from `keys`).
    SegmentNode(std::size_t length, unsigned bound, std::vector<std::uint32_t> ids,
                const std::vector<char32_t>& texts, const KeyTexts& keys,
                const std::vector<std::uint64_t>& powers, unsigned depth);

    // Adds to the scratch's candidates the keys before `before` that may be within the bound
    // of `probe`, a text whose length differs from this node's by at most the bound.
    void candidates(const char32_t* probe, std::size_t probeLength, std::uint32_t before,
                    ProbeScratch& scratch, unsigned depth) const;

  private:
    std::size_t start(unsigned segment) const noexcept {
        const std::size_t shorter = parts() - length_ % parts();
        return segment * (length_ / parts()) + (segment > shorter ? segment - shorter : 0);
    }
    std::size_t segmentLength(unsigned segment) const noexcept {
        return length_ / parts() + (segment >= parts() - length_ % parts() ? 1 : 0);
    }
    unsigned parts() const noexcept { return bound_ + 1; }
    // The list of `hash`: where it starts in postings_ and how long it is (0: none).
    std::pair<std::size_t, std::size_t> find(std::uint64_t hash) const noexcept;
    const SegmentNode* nodeOf(std::uint64_t hash) const noexcept;
    void index(const KeyTexts& keys, const std::vector<char32_t>& texts,
               const std::vector<std::uint64_t>& powers, unsigned depth);
    // The long lists' texts, the segment each shares taken out, in nodes of their own.
    void splitLongLists(const KeyTexts& keys, const std::vector<char32_t>& texts,
                        const std::vector<std::uint64_t>& powers, unsigned depth);

    std::size_t length_;
    unsigned bound_;
    std::vector<std::uint32_t> ids_;
    bool indexed_ = false;  // too short to split: every text is a candidate
    // A segment of a text: its hash in two halves (12 bytes, not 16), and the text's number
    // in ids_; in order of hash, then text.
    struct Posting {
        std::uint32_t high;
        std::uint32_t low;
        std::uint32_t text;
        std::uint64_t hash() const noexcept { return std::uint64_t{high} << 32 | low; }
        bool operator<(const Posting& o) const noexcept {
            return high != o.high ? high < o.high : low != o.low ? low < o.low : text < o.text;
        }
    };
    static_assert(sizeof(Posting) == 12);
    std::vector<Posting> postings_;
    std::vector<std::uint32_t> directory_;  // where each bucket begins in postings_, and the end
    // A bit for each segment hash held (by its low bits), about eight bits a segment: most
    // segments a probe looks for are held nowhere, and are known so without a cache miss.
    std::vector<std::uint64_t> filter_;
    std::uint64_t filterMask_ = 0;
    unsigned bucketShift_ = 63;
    std::vector<std::pair<std::uint64_t, std::unique_ptr<SegmentNode>>> nodes_;  // by hash
};

SegmentNode::SegmentNode(std::size_t length, unsigned bound, std::vector<std::uint32_t> ids,
                         const std::vector<char32_t>& texts, const KeyTexts& keys,
                         const std::vector<std::uint64_t>& powers, unsigned depth)
    : length_(length), bound_(bound), ids_(std::move(ids)) {
    if (length_ >= parts()) {
        index(keys, texts, powers, depth);
        if (depth < kDeepest) {
            splitLongLists(keys, texts, powers, depth);
        }
    }
}

void SegmentNode::index(const KeyTexts& keys, const std::vector<char32_t>& texts,
                        const std::vector<std::uint64_t>& powers, unsigned /*depth*/) {
    indexed_ = true;
    postings_.reserve(ids_.size() * parts());
    PrefixHashes hashes(powers);
    std::vector<char32_t> decoded;
    for (std::size_t t = 0; t < ids_.size(); ++t) {
        if (texts.empty()) {
            keys.characters(ids_[t], decoded);
        }
        hashes.of(texts.empty() ? decoded.data() : texts.data() + t * length_, length_);
        for (unsigned s = 0; s < parts(); ++s) {
            const std::uint64_t hash = hashes.segment(start(s), segmentLength(s), s);
            postings_.push_back({static_cast<std::uint32_t>(hash >> 32),
                                 static_cast<std::uint32_t>(hash), static_cast<std::uint32_t>(t)});
        }
    }
    std::sort(postings_.begin(), postings_.end());
    std::size_t buckets = 2;
    while (buckets * 4 < postings_.size()) {
        buckets *= 2;
    }
    bucketShift_ = 64 - static_cast<unsigned>(std::countr_zero(buckets));
    std::size_t bits = 64;
    while (bits < 8 * postings_.size()) {
        bits *= 2;
    }
    filterMask_ = bits - 1;
    filter_.assign(bits / 64, 0);
    for (const Posting& posting : postings_) {
        const std::uint64_t bit = posting.hash() & filterMask_;
        filter_[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
    directory_.assign(buckets + 1, 0);
    for (std::size_t k = 0, bucket = 0; bucket <= buckets; ++bucket) {
        while (k < postings_.size() && (postings_[k].hash() >> bucketShift_) < bucket) {
            ++k;
        }
        directory_[bucket] = static_cast<std::uint32_t>(k);
    }
}

void SegmentNode::splitLongLists(const KeyTexts& keys, const std::vector<char32_t>& texts,
                                 const std::vector<std::uint64_t>& powers, unsigned depth) {
    PrefixHashes hashes(powers);
    std::vector<char32_t> decoded;
    const auto textOf = [&](std::size_t t) -> const char32_t* {
        if (!texts.empty()) {
            return texts.data() + t * length_;
        }
        keys.characters(ids_[t], decoded);
        return decoded.data();
    };
    for (std::size_t k = 0; k < postings_.size();) {
        const std::uint64_t hash = postings_[k].hash();
        std::size_t end = k + 1;
        while (end < postings_.size() && postings_[end].hash() == hash) {
            ++end;
        }
        if (end - k <= kLongList) {
            k = end;
            continue;
        }
        // Which segment the list is of: its texts hold it, and the hash says which.
        hashes.of(textOf(postings_[k].text), length_);
        unsigned segment = 0;
        while (segment + 1 < parts() &&
               hashes.segment(start(segment), segmentLength(segment), segment) != hash) {
            ++segment;
        }
        const std::size_t cut = start(segment);
        const std::size_t cutLength = segmentLength(segment);
        const std::size_t rest = length_ - cutLength;
        std::vector<std::uint32_t> ids;
        std::vector<char32_t> restTexts;
        ids.reserve(end - k);
        restTexts.reserve((end - k) * rest);
        for (std::size_t e = k; e < end; ++e) {
            const char32_t* text = textOf(postings_[e].text);
            ids.push_back(ids_[postings_[e].text]);
            restTexts.insert(restTexts.end(), text, text + cut);
            restTexts.insert(restTexts.end(), text + cut + cutLength, text + length_);
        }
        nodes_.emplace_back(
            hash, std::make_unique<SegmentNode>(rest, bound_, std::move(ids), restTexts, keys,
                                                powers, depth + 1));
        k = end;
    }
}

std::pair<std::size_t, std::size_t> SegmentNode::find(std::uint64_t hash) const noexcept {
    // A bucket may hold a long list: searched by halves, and a list counted only as far as
    // it may go into a node of its own.
    const std::uint64_t bit = hash & filterMask_;
    if ((filter_[bit / 64] >> (bit % 64) & 1) == 0) {
        return {0, 0};
    }
    const std::size_t bucket = hash >> bucketShift_;
    const auto begin = postings_.begin() + directory_[bucket];
    const auto end = postings_.begin() + directory_[bucket + 1];
    const auto at = std::lower_bound(
        begin, end, hash, [](const Posting& p, std::uint64_t h) { return p.hash() < h; });
    std::size_t count = 0;
    while (at + static_cast<std::ptrdiff_t>(count) != end &&
           at[static_cast<std::ptrdiff_t>(count)].hash() == hash) {
        if (++count == kLongList + 1 && nodeOf(hash) != nullptr) {
            break;
        }
    }
    return {static_cast<std::size_t>(at - postings_.begin()), count};
}

const SegmentNode* SegmentNode::nodeOf(std::uint64_t hash) const noexcept {
    const auto node =
        std::lower_bound(nodes_.begin(), nodes_.end(), hash,
                         [](const auto& entry, std::uint64_t h) { return entry.first < h; });
    return node != nodes_.end() && node->first == hash ? node->second.get() : nullptr;
}

void SegmentNode::candidates(const char32_t* probe, std::size_t probeLength, std::uint32_t before,
                             ProbeScratch& scratch, unsigned depth) const {
    if (!indexed_) {
        for (const std::uint32_t id : ids_) {
            if (id >= before) {
                break;
            }
            scratch.candidates.push_back(id);
        }
        return;
    }
    const PrefixHashes& hashes = scratch.hashesAt(depth);  // the probe's, made by the caller
    const long shift = static_cast<long>(probeLength) - static_cast<long>(length_);
    const long bound = static_cast<long>(bound_);
    for (unsigned s = 0; s < parts(); ++s) {
        // Where in the probe segment `s` may lie: no further from its own place than the
        // segments before it allow edits, nor from its place seen from the end than those
        // after it do.
        const long at = static_cast<long>(start(s));
        const long length = static_cast<long>(segmentLength(s));
        const long edgesBefore = static_cast<long>(s);
        const long edgesAfter = bound - edgesBefore;
        const long from = std::max({at - edgesBefore, at + shift - edgesAfter, 0L});
        const long to = std::min(
            {at + edgesBefore, at + shift + edgesAfter, static_cast<long>(probeLength) - length});
        for (long p = from; p <= to; ++p) {
            const std::uint64_t hash =
                hashes.segment(static_cast<std::size_t>(p), static_cast<std::size_t>(length), s);
            const auto [first, count] = find(hash);
            if (count == 0) {
                continue;
            }
            if (count > kLongList) {
                if (const SegmentNode* node = nodeOf(hash)) {
                    std::vector<char32_t>& rest = scratch.restAt(depth);
                    rest.assign(probe, probe + p);
                    rest.insert(rest.end(), probe + p + length, probe + probeLength);
                    scratch.hashesAt(depth + 1).of(rest.data(), rest.size());
                    node->candidates(rest.data(), rest.size(), before, scratch, depth + 1);
                    continue;
                }
            }
            for (std::size_t k = first; k < first + count; ++k) {
                const std::uint32_t id = ids_[postings_[k].text];
                if (id >= before) {
                    break;
                }
                scratch.candidates.push_back(id);
            }
        }
    }
}

// Sorts `items` by `less` on up to `threads` threads: pieces sorted at once, then merged in
// pairs.
template <class T, class Less>
void sortInParallel(std::vector<T>& items, unsigned threads, Less less) {
    const std::size_t pieces =
        std::min<std::size_t>(threads, std::max<std::size_t>(1, items.size() >> 16));
    if (pieces <= 1) {
        std::sort(items.begin(), items.end(), less);
        return;
    }
    std::vector<std::ptrdiff_t> bounds(pieces + 1);
    for (std::size_t p = 0; p <= pieces; ++p) {
        bounds[p] = static_cast<std::ptrdiff_t>(items.size() * p / pieces);
    }
    const auto at = [&](std::size_t p) { return items.begin() + bounds[std::min(p, pieces)]; };
    inParallel(pieces, threads, [&](std::size_t p) { std::sort(at(p), at(p + 1), less); });
    for (std::size_t width = 1; width < pieces; width *= 2) {
        inParallel((pieces + 2 * width - 1) / (2 * width), threads, [&](std::size_t m) {
            const std::size_t from = m * 2 * width;
            if (from + width < pieces) {
                std::inplace_merge(at(from), at(from + width), at(from + 2 * width), less);
            }
        });
    }
}

// Puts `keys` in the order of their places without a second copy of them: each key's rank
// read from a bitmap of the run's lines (a bit a line of each base, set where a key is), the
// keys then moved along the cycles of that permutation. Keys of a run of far more lines than
// keys are sorted instead.
void putInPlaceOrder(std::vector<SimilarKey>& keys, unsigned threads) {
    std::vector<std::uint64_t> lines;  // of each base, as far as its last line with a key
    for (const SimilarKey& key : keys) {
        const std::size_t base = key.place >> kPlaceLineBits;
        if (base >= lines.size()) {
            lines.resize(base + 1, 0);
        }
        lines[base] = std::max(lines[base], (key.place & kPlaceLineMask) + 1);
    }
    std::vector<std::uint64_t> before(lines.size() + 1, 0);  // lines of the bases before
    for (std::size_t b = 0; b < lines.size(); ++b) {
        before[b + 1] = before[b] + lines[b];
    }
    if (before.back() / 64 > keys.size()) {
        sortInParallel(keys, threads,
                       [](const SimilarKey& a, const SimilarKey& b) { return a.place < b.place; });
        return;
    }
    const auto lineOf = [&](const SimilarKey& key) {
        return before[key.place >> kPlaceLineBits] + (key.place & kPlaceLineMask);
    };
    std::vector<std::uint64_t> bits(before.back() / 64 + 1, 0);
    for (const SimilarKey& key : keys) {
        const std::uint64_t line = lineOf(key);
        bits[line / 64] |= std::uint64_t{1} << (line % 64);
    }
    std::vector<std::uint32_t> below(bits.size());  // keys in the words before each
    for (std::size_t w = 0, count = 0; w < bits.size(); ++w) {
        below[w] = static_cast<std::uint32_t>(count);
        count += static_cast<std::size_t>(std::popcount(bits[w]));
    }
    std::vector<std::uint32_t> rank(keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const std::uint64_t line = lineOf(keys[k]);
        const std::uint64_t lower = bits[line / 64] & ((std::uint64_t{1} << (line % 64)) - 1);
        rank[k] = below[line / 64] + static_cast<std::uint32_t>(std::popcount(lower));
    }
    for (std::size_t k = 0; k < keys.size(); ++k) {
        while (rank[k] != k) {
            const std::uint32_t to = rank[k];
            std::swap(keys[k], keys[to]);
            std::swap(rank[k], rank[to]);
        }
    }
}

// The search: keys by length, a node for each length and bound a probe needs, made for a
// band of lengths at a time and let go when no longer needed.
class SimilarSearch {
  public:
    SimilarSearch(std::vector<SimilarKey>& keys, std::uint64_t comparedFrom, FoldedCode code,
                  const SimilarRule& rule, unsigned threads, const StopRequest* stop)
        : keys_(keys),
          texts_(keys, code),
          comparedFrom_(comparedFrom),
          rule_(rule),
          threads_(std::max(1u, threads)),
          stop_(stop) {}
    std::vector<SimilarPair> run();

  private:
    using NodeKey = std::pair<std::size_t, unsigned>;  // length, bound
    // Each key's characters counted, the keys put in order of length.
    void measure();
    std::vector<std::uint32_t> keysOfLength(std::size_t length) const {
        return {byLength_.begin() + lengthStarts_[length],
                byLength_.begin() + lengthStarts_[length + 1]};
    }
    void makeNodes(const std::vector<NodeKey>& wanted);
    void probe(std::uint32_t id, ProbeScratch& scratch, std::vector<SimilarPair>& found) const;

    std::vector<SimilarKey>& keys_;
    KeyTexts texts_;
    std::uint64_t comparedFrom_;
    SimilarRule rule_;
    unsigned threads_;
    const StopRequest* stop_;
    // The keys with a separator, by length, each length's ascending; where each length's
    // begin (and the end).
    std::vector<std::uint32_t> byLength_;
    std::vector<std::uint32_t> lengthStarts_;
    std::vector<std::uint64_t> powers_;
    std::map<NodeKey, std::unique_ptr<SegmentNode>> nodes_;
};

void SimilarSearch::measure() {
    const std::size_t chunk = 1 << 14;
    inParallel((keys_.size() + chunk - 1) / chunk, threads_, [&](std::size_t c) {
        std::vector<char32_t> characters;
        for (std::size_t id = c * chunk; id < std::min(keys_.size(), (c + 1) * chunk); ++id) {
            texts_.characters(id, characters);
            keys_[id].characters = static_cast<std::uint32_t>(
                std::min<std::size_t>(characters.size(), kLongestCompared + 1));
        }
    });
    std::size_t longest = 0;
    for (const SimilarKey& key : keys_) {
        longest = std::max<std::size_t>(longest, key.characters);
    }
    // Counted by length, then placed: each length's keys stay in the order of the run.
    lengthStarts_.assign(longest + 2, 0);
    for (const SimilarKey& key : keys_) {
        ++lengthStarts_[key.characters + 1];
    }
    for (std::size_t l = 1; l < lengthStarts_.size(); ++l) {
        lengthStarts_[l] += lengthStarts_[l - 1];
    }
    byLength_.resize(keys_.size());
    std::vector<std::uint32_t> next(lengthStarts_.begin(), lengthStarts_.end() - 1);
    for (std::uint32_t id = 0; id < keys_.size(); ++id) {
        byLength_[next[keys_[id].characters]++] = id;
    }
    powers_.resize(longest + 1);
    powers_[0] = 1;
    for (std::size_t k = 1; k < powers_.size(); ++k) {
        powers_[k] = powers_[k - 1] * kHashBase;
    }
}

void SimilarSearch::makeNodes(const std::vector<NodeKey>& wanted) {
    std::vector<NodeKey> missing;
    for (const NodeKey& key : wanted) {
        if (key.first <= kLongestCompared && key.first + 1 < lengthStarts_.size() &&
            !nodes_.count(key) && lengthStarts_[key.first + 1] > lengthStarts_[key.first]) {
            missing.push_back(key);
            nodes_[key];  // its place, filled below
        }
    }
    inParallel(missing.size(), threads_, [&](std::size_t k) {
        const auto [length, bound] = missing[k];
        nodes_.at(missing[k]) = std::make_unique<SegmentNode>(length, bound, keysOfLength(length),
                                                              kWholeKeys, texts_, powers_, 0);
    });
}

void SimilarSearch::probe(std::uint32_t id, ProbeScratch& scratch,
                          std::vector<SimilarPair>& found) const {
    const std::size_t length = keys_[id].characters;
    const unsigned bound = rule_.boundFor(length);
    texts_.characters(id, scratch.probe);
    scratch.hashesAt(0).of(scratch.probe.data(), length);
    scratch.candidates.clear();
    for (std::size_t l = length > bound ? length - bound : 1; l <= length + bound; ++l) {
        const auto node = nodes_.find({l, bound});
        if (node != nodes_.end()) {
            node->second->candidates(scratch.probe.data(), length, id, scratch, 0);
        }
    }
    std::vector<std::uint32_t>& candidates = scratch.candidates;
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    unsigned best = bound + 1;
    std::uint32_t nearest = 0;
    // A key whose every character is one byte of its code (nearly every key) is compared as
    // those bytes with another such key, without decoding it.
    const SimilarKey& key = keys_[id];
    const bool bytewise = key.size == key.characters;
    const auto* bytes = reinterpret_cast<const unsigned char*>(key.bytes);
    for (const std::uint32_t candidate : candidates) {
        const SimilarKey& other = keys_[candidate];
        // Only nearer than the nearest so far: of two as near, the earlier stays.
        unsigned distance = 0;
        if (bytewise && other.size == other.characters) {
            distance =
                distanceWithin(bytes, key.size, reinterpret_cast<const unsigned char*>(other.bytes),
                               other.size, best - 1);
        } else {
            texts_.characters(candidate, scratch.candidate);
            distance = editDistanceWithin(scratch.probe.data(), length, scratch.candidate.data(),
                                          scratch.candidate.size(), best - 1);
        }
        if (distance < best) {
            best = distance;
            nearest = candidate;
            if (best <= 1) {
                break;  // nothing nearer than one edit: distinct keys differ
            }
        }
    }
    if (best <= bound) {
        found.push_back({keys_[id].place, keys_[nearest].place, best});
    }
}

std::vector<SimilarPair> SimilarSearch::run() {
    measure();
    // Each compared key's length and bound decides which nodes it needs: lengths from
    // length - bound to length + bound, split for that bound.
    std::vector<std::size_t> probeLengths;
    for (std::size_t length = 1; length + 1 < lengthStarts_.size(); ++length) {
        if (length <= kLongestCompared && rule_.boundFor(length) > 0 &&
            lengthStarts_[length + 1] > lengthStarts_[length]) {
            probeLengths.push_back(length);
        }
    }
    std::vector<SimilarPair> pairs;
    std::mutex pairsLock;
    for (std::size_t from = 0; from < probeLengths.size(); from += kBand) {
        const std::size_t to = std::min(probeLengths.size(), from + kBand);
        std::vector<NodeKey> wanted;
        for (std::size_t k = from; k < to; ++k) {
            const std::size_t length = probeLengths[k];
            const unsigned bound = rule_.boundFor(length);
            for (std::size_t l = length > bound ? length - bound : 1; l <= length + bound; ++l) {
                wanted.push_back({l, bound});
            }
        }
        // No later probe is shorter: a node more than the widest bound below it is done with.
        const std::size_t shortest = probeLengths[from];
        for (auto node = nodes_.begin(); node != nodes_.end();) {
            node = node->first.first + SimilarRule::kMostDistance < shortest ? nodes_.erase(node)
                                                                             : std::next(node);
        }
        makeNodes(wanted);
        std::vector<std::uint32_t> probes;
        for (std::size_t k = from; k < to; ++k) {
            for (std::uint32_t at = lengthStarts_[probeLengths[k]];
                 at < lengthStarts_[probeLengths[k] + 1]; ++at) {
                if (keys_[byLength_[at]].place >= comparedFrom_) {
                    probes.push_back(byLength_[at]);
                }
            }
        }
        const std::size_t chunk = 256;
        inParallel((probes.size() + chunk - 1) / chunk, threads_, [&](std::size_t c) {
            std::vector<SimilarPair> found;
            ProbeScratch scratch(powers_, SegmentNode::kDeepest + 1);
            if (const int signal = stop_ != nullptr ? stop_->requested() : 0) {
                throw Interrupted(signal);
            }
            for (std::size_t k = c * chunk; k < std::min(probes.size(), (c + 1) * chunk); ++k) {
                probe(probes[k], scratch, found);
            }
            const std::lock_guard<std::mutex> lock(pairsLock);
            pairs.insert(pairs.end(), found.begin(), found.end());
        });
    }
    sortInParallel(pairs, threads_,
                   [](const SimilarPair& a, const SimilarPair& b) { return a.place < b.place; });
    return pairs;
}

}  // namespace

std::vector<SimilarPair> findSimilarKeys(std::vector<SimilarKey> keys, std::uint64_t comparedFrom,
                                         FoldedCode code, const SimilarRule& rule, unsigned threads,
                                         const StopRequest* stop) {
    putInPlaceOrder(keys, std::max(1u, threads));
    return SimilarSearch(keys, comparedFrom, code, rule, threads, stop).run();
}

}  // namespace virudi
