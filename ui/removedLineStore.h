// The removed lines of the window's builds, as bytes, apart from any view of them: the store
// that owns them and the inbox a build's thread fills. No Qt here: the view (removedLines.h)
// reads the store, and the tests drive both directly.
//
// Threads. A build's thread only appends to the inbox: it writes each line straight into a
// chunk (4 MiB, or one the size of a longer line) and, every few thousand lines, hands the
// lines written since over as news, under the inbox's mutex. The window's thread takes the
// news (take()) into the store, which it alone reads and writes. A chunk belongs to the
// build while it writes into it and to the store from the first news that names it; the
// build writes only past the last line it has told of, where the store never reads. A chunk
// is closed when the build moves on to the next one or ends (flush()), and only a closed
// chunk is trimmed to its size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "encoding.h"
#include "largePages.h"
#include "newBase.h"
#include "osFile.h"
#include "threadSafety.h"

namespace virudi::ui {

// Where a removed line was and the kept line it matched, as the core tells them: each a
// place, the base's index in its run above LinePlaces::kLineBits, its line number (from 1)
// below; 0 when not known.
struct LinePlaces {
    static constexpr unsigned kLineBits = kPlaceLineBits;
    std::uint64_t own = 0;
    std::uint64_t kept = 0;
    static std::size_t base(std::uint64_t place) noexcept {
        return static_cast<std::size_t>(place >> kLineBits);
    }
    static std::uint64_t line(std::uint64_t place) noexcept {
        return place & ((std::uint64_t{1} << kLineBits) - 1);
    }
};

// The removed lines, as bytes: packed one after another into chunks that never move (blocks
// of the core's large pages, of the inbox's chunk size or the size of a longer line), with
// each line's start (8 bytes a line), its places (16 bytes a line) and the encoding of each
// build's lines. The store learns of lines a few thousand at a time (adopt()) and owns every
// chunk it has heard of. A closed chunk left with more room unused than 8 bytes for each line
// in it is moved into a block of its own size, so that the list holds at most its lines'
// bytes and 32 bytes a line.
class RemovedLineStore {
  public:
    explicit RemovedLineStore(LargeBlocks& blocks = LargeBlocks::system()) : blocks_(blocks) {}
    ~RemovedLineStore();
    RemovedLineStore(const RemovedLineStore&) = delete;
    RemovedLineStore& operator=(const RemovedLineStore&) = delete;

    std::size_t size() const noexcept { return starts_.size(); }
    std::string_view line(std::size_t i) const noexcept;
    // The lines from here on were removed by a build reading in `encoding` (Encoding::automatic
    // until it is known: those lines are ASCII); `label` says which build (its base and when,
    // in UTF-8), for the list to show above them. A run that removed nothing gives way to the
    // next.
    void beginRun(Encoding encoding, std::string label = {});
    void setRunEncoding(Encoding encoding) noexcept { runs_.back().encoding = encoding; }
    Encoding encodingOf(std::size_t i) const noexcept;
    // The runs in the order they began: the first line of each, and its label.
    std::size_t runs() const noexcept { return runs_.size(); }
    std::size_t runFirstLine(std::size_t k) const noexcept { return runs_[k].firstLine; }
    const std::string& runLabel(std::size_t k) const noexcept { return runs_[k].label; }
    // Line `i`'s places.
    LinePlaces places(std::size_t i) const noexcept { return {own_[i], kept_[i]}; }
    // The files of the current run, in the order of its bases (known ones first): a place's
    // base is an index into them. `path` in UTF-8; `lineStarts` as RunBase's.
    struct RunFile {
        std::string path;
        Encoding encoding = Encoding::automatic;
        std::vector<std::uint64_t> lineStarts;
        // What the file was when the run ended, so that a line is read back only from it;
        // nothing when it was not known.
        std::optional<FileStamp> stamp;
    };
    void setRunFiles(std::vector<RunFile> files) { runs_.back().files = std::move(files); }
    // The last run's file `base` was read in `encoding` (once it has ended).
    void setFileEncoding(std::size_t base, Encoding encoding) noexcept {
        if (!runs_.empty() && base < runs_.back().files.size()) {
            runs_.back().files[base].encoding = encoding;
        }
    }
    // The files of the run of line `i`.
    const std::vector<RunFile>& filesOf(std::size_t i) const noexcept;
    // Lines written into `chunk` (of `capacity` bytes, from this store's blocks), one after
    // another from where the last of its lines ended (or its start), line k ending at ends[k];
    // `closed` when nothing more will be written into it. The store owns the chunk once the
    // first call that names it has returned. All or nothing: on std::bad_alloc the store is as
    // it was, and the chunk still the caller's if this call was the first to name it.
    // `places`, when given, holds each line's places, in order.
    void adopt(char* chunk, std::size_t capacity, const std::vector<std::size_t>& ends, bool closed,
               const std::vector<LinePlaces>* places = nullptr);
    // Keeps the first `count` lines only; not while a build writes into the last chunk.
    void keepFirst(std::size_t count) noexcept;
    // Not while a build writes into the last chunk.
    void clear() noexcept;

    // A line's start, in 64 bits: its chunk's number above kOffsetBits, its offset in the
    // chunk below. 2^24 chunks of 4 MiB are 64 TiB of lines; a chunk of 2^40 bytes is more
    // than any memory this runs in. adopt() refuses (std::bad_alloc) what would not fit.
    static constexpr unsigned kOffsetBits = 40;
    static constexpr std::size_t kMostChunks = std::size_t{1} << (64 - kOffsetBits);
    static constexpr std::uint64_t kMostChunkBytes = std::uint64_t{1} << kOffsetBits;
    static_assert(sizeof(std::size_t) == 8, "a line's start packs into a 64-bit word");

  private:
    struct Chunk {
        char* bytes;
        std::size_t capacity;
        std::size_t used;
        std::size_t lines;
    };
    struct Run {
        std::size_t firstLine;
        Encoding encoding;
        std::string label;
        std::vector<RunFile> files;
    };
    void trim(Chunk& chunk) noexcept;

  public:
    // Each line's start, in pages that never move: 4,096 starts in the first, each page
    // twice the one before up to 2 MiB (large pages, 2^18 starts), then 2 MiB pages. Page k
    // of the growing ones starts at start 4096 * (2^k - 1); the large ones from 520,192 on,
    // every 2^18. A vector would copy every start, and take every page of new memory, each
    // time it grew.
    class Starts {
      public:
        explicit Starts(LargeBlocks& blocks) : blocks_(blocks) {}
        ~Starts() { clear(); }
        Starts(const Starts&) = delete;
        Starts& operator=(const Starts&) = delete;
        std::size_t size() const noexcept { return size_; }
        std::uint64_t operator[](std::size_t i) const noexcept {
            const Place p = place(i);
            return pages_[p.page][p.offset];
        }
        // Room for `count` starts in all, so that push_back() cannot fail below it.
        void reserve(std::size_t count);
        void push_back(std::uint64_t start);
        void shrink(std::size_t count) noexcept { size_ = count < size_ ? count : size_; }
        void clear() noexcept;

        struct Place {
            std::size_t page;
            std::size_t offset;
        };
        static Place place(std::size_t i) noexcept;
        static std::size_t pageSize(std::size_t page) noexcept;
        static constexpr unsigned kFirstBits = 12;    // 4,096 starts
        static constexpr unsigned kGrowingPages = 7;  // up to 2^18 starts, 2 MiB
        static constexpr std::size_t kLargePageStarts = std::size_t{1} << (kFirstBits + 6);
        static constexpr std::size_t kGrowingStarts = (std::size_t{1} << kFirstBits) * 127;
        static_assert(kLargePageStarts * sizeof(std::uint64_t) == kLargePage,
                      "the last growing page and every page after it is one large page");
        static_assert(kGrowingStarts ==
                          (std::size_t{1} << kFirstBits) * ((std::size_t{1} << kGrowingPages) - 1),
                      "the growing pages end where the large ones begin");

      private:
        LargeBlocks& blocks_;
        std::vector<std::uint64_t*> pages_;
        std::size_t size_ = 0;
    };

  private:
    LargeBlocks& blocks_;
    std::vector<Chunk> chunks_;
    Starts starts_{blocks_};
    Starts own_{blocks_};  // each line's places, in pages as its start
    Starts kept_{blocks_};
    std::vector<Run> runs_;
};

// Where a build on another thread puts its removed lines: straight into chunks that become the
// store's, telling the window of them a few thousand at a time; the window takes the news on
// its own thread (take()). Its chunks come from the store's blocks.
class RemovedLineInbox final : public RemovedLines, public RemovalPlaces {
  public:
    static constexpr std::size_t kChunkSize = std::size_t{4} << 20;

    explicit RemovedLineInbox(std::size_t chunkSize = kChunkSize,
                              LargeBlocks& blocks = LargeBlocks::system())
        : chunkSize_(chunkSize), blocks_(blocks) {}
    ~RemovedLineInbox() override;
    RemovedLineInbox(const RemovedLineInbox&) = delete;
    RemovedLineInbox& operator=(const RemovedLineInbox&) = delete;

    // On the build's thread: the places of the line appended next.
    void removed(std::size_t base, std::uint64_t line, std::size_t keptBase, std::uint64_t keptLine,
                 std::uint64_t tag) override REQUIRES(build_);
    void append(std::string_view line) override REQUIRES(build_) EXCLUDES(mutex_);
    void flush() REQUIRES(build_) EXCLUDES(mutex_);  // at the build's end
    // On the build's thread: the last `lines` appended are given up (a failed write stopped
    // the new base before them); the window drops them from the store (linesDropped()).
    void dropLast(std::uint64_t lines) override REQUIRES(build_);
    // On the build's thread: a base has ended, read in `encoding`; take() tells the store.
    void baseEnded(std::size_t base, Encoding encoding) override EXCLUDES(mutex_);
    // Once the build's thread has ended: the build's part is the caller's.
    std::uint64_t linesDropped() const noexcept REQUIRES(build_) { return dropped_; }
    // Tells `store` of the lines that have arrived, in order; the count. On std::bad_alloc the
    // news not yet told stays here, to be taken again (or given back when the inbox goes).
    std::size_t take(RemovedLineStore& store) EXCLUDES(mutex_);
    // On the window's thread, which is idle most of the time: has `count` chunks ready for
    // the build, their pages already taken. A page's first touch costs most on a virtual
    // machine whose host takes idle memory back, and would otherwise fall on the build.
    void prepareChunks(std::size_t count) EXCLUDES(mutex_);

    // The build's part of the inbox: held by the functions that run on the build's thread,
    // and by whoever calls linesDropped() once that thread has ended.
    ThreadRole build_;

  private:
    // Lines handed over: those of `chunk` ending at `ends`, after the ones told before.
    struct HandedOver {
        char* chunk;
        std::size_t capacity;
        std::vector<std::size_t> ends;
        std::vector<LinePlaces> places;  // of each line, or none
        bool closed;
        bool firstOfChunk;  // until the store has adopted it, the chunk is the inbox's
    };
    void handOver(bool closed) REQUIRES(build_) EXCLUDES(mutex_);
    const std::size_t chunkSize_;
    LargeBlocks& blocks_;
    // The build's own: the chunk it writes into and the lines not yet handed over.
    char* chunk_ GUARDED_BY(build_) = nullptr;
    std::size_t capacity_ GUARDED_BY(build_) = 0;
    std::size_t used_ GUARDED_BY(build_) = 0;
    // Some news names chunk_: it is released with that news.
    bool chunkHandedOver_ GUARDED_BY(build_) = false;
    std::vector<std::size_t> ends_ GUARDED_BY(build_);
    // Of the lines in ends_, once removed() has told any.
    std::vector<LinePlaces> places_ GUARDED_BY(build_);
    LinePlaces next_ GUARDED_BY(build_);  // of the line to come
    std::uint64_t sinceCheck_ GUARDED_BY(build_) = 0;
    // When the first line not yet handed over came, in ms.
    std::int64_t oldestLineAt_ GUARDED_BY(build_) = 0;
    std::uint64_t dropped_ GUARDED_BY(build_) = 0;
    // Handed over, waiting for the window, in order; and emptied lists, for the build to fill
    // (a new list of kTellLines lines is fresh memory, whose every page faults on first use).
    struct Lists {
        std::vector<std::size_t> ends;
        std::vector<LinePlaces> places;
    };
    Mutex mutex_;
    std::vector<HandedOver> waiting_ GUARDED_BY(mutex_);
    std::vector<std::pair<std::size_t, Encoding>> basesEnded_ GUARDED_BY(mutex_);  // not yet told
    std::vector<Lists> spare_ GUARDED_BY(mutex_);
    std::vector<char*> ready_ GUARDED_BY(mutex_);  // chunks of chunkSize_, pages taken
};

}  // namespace virudi::ui
