// The removed lines of the window's builds, apart from any view of them: the store that keeps
// them (in temporary files) and the inbox a build's thread fills. No Qt here: the view
// (removedLines.h) reads the store, and the tests drive both directly.
//
// Threads. A build's thread only appends to the inbox: it writes each line, and a CR LF, into a
// chunk in memory (1 MiB, or one the size of a longer line) and, every few thousand lines,
// hands the lines written since over as news, under the inbox's mutex. The window's thread
// takes the news (take()) into the store, which writes them to its files and which it alone
// reads and writes. The build writes only past the last line it has told of, where take()
// never reads; a chunk whose last news has been taken goes back to the build, to be filled
// again, so that the list holds a few chunks in memory however many lines it has.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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
    // In `kept`: the line went as similar to the line there, not for having its key.
    static constexpr std::uint64_t kSimilar = std::uint64_t{1} << 63;
    std::uint64_t own = 0;
    std::uint64_t kept = 0;
    static std::size_t base(std::uint64_t place) noexcept {
        return static_cast<std::size_t>((place & ~kSimilar) >> kLineBits);
    }
    bool similar() const noexcept { return (kept & kSimilar) != 0; }
    static std::uint64_t line(std::uint64_t place) noexcept {
        return place & ((std::uint64_t{1} << kLineBits) - 1);
    }
};
// A line's places as its record in the places' file.
static_assert(sizeof(LinePlaces) == 16 && std::is_trivially_copyable_v<LinePlaces>);

// The removed lines, in two temporary files of their own that the system removes when they are
// closed (or the process ends): each line's bytes followed by CR LF, as virudi-dedup writes its
// removed lines (a line never holds an LF), and its places as 16 bytes (LinePlaces). In memory it
// keeps only where every kIndexEvery-th line starts (an eighth of a byte a line), each run's label
// and files, and what it last read. A line is found from the nearest noted start, and read with the
// lines around it, so that a view walking down the list reads each block of the file once. The
// files are made when the first line comes; when one cannot be made or written (a full disk), the
// store keeps the lines it has, takes no more, and says why (stopped()). Used on one thread.
class RemovedLineStore {
  public:
    // Its files go in `folder`.
    explicit RemovedLineStore(std::string folder = temporaryFolder())
        : folder_(std::move(folder)) {}
    RemovedLineStore(const RemovedLineStore&) = delete;
    RemovedLineStore& operator=(const RemovedLineStore&) = delete;

    std::size_t size() const noexcept { return size_; }
    // Line `i`'s bytes, valid until the next line() (or until the store changes); empty when
    // its file cannot be read.
    std::string_view line(std::size_t i) const noexcept;
    // The lines from here on were removed by a build reading in `encoding` (Encoding::automatic
    // until it is known: those lines are ASCII); `label` says which build (its base and when,
    // in UTF-8), for the list to show above them. A run that removed nothing gives way to the
    // next. A store that stopped taking lines takes them again.
    void beginRun(Encoding encoding, std::string label = {});
    void setRunEncoding(Encoding encoding) noexcept { runs_.back().encoding = encoding; }
    // How line `i`'s base was read (the encoding of the bytes line() gives is its of()).
    LinesRead readOf(std::size_t i) const noexcept;
    // The runs in the order they began: the first line of each, and its label.
    std::size_t runs() const noexcept { return runs_.size(); }
    std::size_t runFirstLine(std::size_t k) const noexcept { return runs_[k].firstLine; }
    const std::string& runLabel(std::size_t k) const noexcept { return runs_[k].label; }
    // Line `i`'s places (none when its file cannot be read).
    LinePlaces places(std::size_t i) const noexcept;
    // The files of the current run, in the order of its bases (known ones first): a place's
    // base is an index into them. `path` in UTF-8; `lineStarts` as RunBase's.
    struct RunFile {
        std::string path;
        Encoding encoding = Encoding::automatic;
        std::vector<std::uint64_t> lineStarts;
        // What the file was when the run ended, so that a line is read back only from it;
        // nothing when it was not known.
        std::optional<FileStamp> stamp;
        // A known base: its keys counted, nothing of it written (it has no new base).
        bool known = false;
        // Read line by line, each line in its own encoding (LinesRead).
        bool lineByLine = false;
        char separator = kDefaultSeparator;
        LinesRead read() const noexcept { return {encoding, lineByLine, separator}; }
    };
    void setRunFiles(std::vector<RunFile> files) { runs_.back().files = std::move(files); }
    // The last run's file `base` was read as `read` says (once it has ended).
    void setFileEncoding(std::size_t base, const LinesRead& read) noexcept {
        if (!runs_.empty() && base < runs_.back().files.size()) {
            RunFile& file = runs_.back().files[base];
            file.encoding = read.encoding;
            file.lineByLine = read.lineByLine;
            file.separator = read.separator;
        }
    }
    // The files of the run of line `i`, and of run `k`.
    const std::vector<RunFile>& filesOf(std::size_t i) const noexcept;
    const std::vector<RunFile>& runFiles(std::size_t k) const noexcept { return runs_[k].files; }
    // Lines from `bytes`: line k is the bytes from where line k - 1 ended (`from` for the
    // first) up to ends[k], its CR LF the last two of them. `places`, when given, holds each line's
    // places, in order. Written to the files; when that fails (a full disk) the store keeps
    // those of them written whole and takes no more lines. All or nothing on std::bad_alloc.
    void add(const char* bytes, std::size_t from, const std::vector<std::size_t>& ends,
             const std::vector<LinePlaces>* places = nullptr);
    // The largest line number among the places of the lines taken since the last clear(),
    // for the width of the gutter.
    std::uint64_t widestLine() const noexcept { return widestLine_; }
    // Why the store took no more lines: "the list could not keep every removed line: REASON in
    // the temporary folder 'FOLDER'"; empty while it takes them.
    const std::string& stopped() const noexcept { return stopped_; }
    // The first `rows` lines as the file holds them, each with its CR LF, handed to `write` a
    // block at a time; false when `write` said to stop. Raises EInOutError when they cannot be
    // read.
    bool copyLines(std::size_t rows, const std::function<bool(std::string_view)>& write) const;
    // Keeps the first `count` lines only.
    void keepFirst(std::size_t count) noexcept;
    // Gives up the last `count` lines the current run added (or offered once the store had
    // stopped taking them: those are not here to give up).
    void dropLast(std::size_t count) noexcept;
    // Forgets every line and run; the files go, and new ones are made for the lines to come.
    void clear() noexcept;

    // Every this many lines, where one starts is kept in memory: a line is found by reading
    // on from the nearest (at most 63 lines, a few kilobytes of a quiz base, of the same block
    // of the file), for 8 bytes every 64 lines.
    static constexpr std::size_t kIndexEvery = 64;
    // The bytes of the lines' file read at once.
    static constexpr std::size_t kReadBlock = std::size_t{64} << 10;
    // Places read at once.
    static constexpr std::size_t kPlacesBlock = 4096;
    // The bytes copyLines() reads at once.
    static constexpr std::size_t kCopyBlock = std::size_t{1} << 20;

  private:
    struct Run {
        std::size_t firstLine;
        Encoding encoding;
        std::string label;
        std::vector<RunFile> files;
    };
    // Where line `i` starts and ends (its LF) in the lines' file; false when it cannot be read.
    bool find(std::size_t i, std::uint64_t& start, std::uint64_t& end) const noexcept;
    // Makes the cache hold the bytes from `at` up to the next LF (and more, up to a block);
    // the LF's offset in the file, or nothing when it cannot be read.
    std::optional<std::uint64_t> lineEndFrom(std::uint64_t at) const noexcept;
    void stop(const std::string& reason) noexcept;
    // The places of the first `lines` lines added (none given: empty ones) to their file;
    // raises EInOutError.
    void writePlaces(const std::vector<LinePlaces>* places, std::size_t lines);

    std::string folder_;
    mutable File lines_;  // read from const functions: a read changes nothing in it
    mutable File places_;
    std::vector<std::uint64_t> index_;  // where line k * kIndexEvery starts
    std::uint64_t linesEnd_ = 0;        // bytes of lines_ in use
    std::size_t size_ = 0;
    std::uint64_t widestLine_ = 0;
    std::vector<Run> runs_;
    std::string stopped_;
    bool taking_ = true;       // until a file could not be made or written
    std::size_t refused_ = 0;  // lines of the current run offered once it had stopped
    // What was read last: bytes of lines_ from cacheAt_, the last line found, and a block of
    // places from line placesAt_.
    mutable std::string cache_;
    mutable std::uint64_t cacheAt_ = 0;
    mutable std::size_t lastLine_ = SIZE_MAX;
    mutable std::uint64_t lastStart_ = 0;
    mutable std::uint64_t lastEnd_ = 0;
    mutable std::vector<LinePlaces> placesCache_;
    mutable std::size_t placesAt_ = SIZE_MAX;
};

// Where a build on another thread puts its removed lines: into chunks of memory, telling the
// window of them a few thousand at a time; the window takes the news on its own thread (take())
// into the store, and gives the chunks back. Its chunks come from `blocks`.
class RemovedLineInbox final : public RemovedLines, public RemovalPlaces {
  public:
    static constexpr std::size_t kChunkSize = std::size_t{1} << 20;

    explicit RemovedLineInbox(std::size_t chunkSize = kChunkSize,
                              LargeBlocks& blocks = LargeBlocks::system())
        : chunkSize_(chunkSize), blocks_(blocks) {}
    ~RemovedLineInbox() override;
    RemovedLineInbox(const RemovedLineInbox&) = delete;
    RemovedLineInbox& operator=(const RemovedLineInbox&) = delete;

    // On the build's thread: the places of the line appended next.
    void removed(std::size_t base, std::uint64_t line, std::size_t keptBase, std::uint64_t keptLine,
                 std::uint64_t tag) override REQUIRES(build_);
    void removedAsSimilar(std::size_t base, std::uint64_t line, std::size_t nearBase,
                          std::uint64_t nearLine, std::uint64_t tag) override REQUIRES(build_);
    void append(std::string_view line) override REQUIRES(build_) EXCLUDES(mutex_);
    void flush() REQUIRES(build_) EXCLUDES(mutex_);  // at the build's end
    // On the build's thread: the last `lines` appended are given up (a failed write stopped
    // the new base before them); the window drops them from the store (linesDropped()).
    void dropLast(std::uint64_t lines) override REQUIRES(build_);
    // On the build's thread: a base has ended, read in `encoding`; take() tells the store.
    void baseEnded(std::size_t base, const LinesRead& read) override EXCLUDES(mutex_);
    // Once the build's thread has ended: the build's part is the caller's.
    std::uint64_t linesDropped() const noexcept REQUIRES(build_) { return dropped_; }
    // Tells `store` of the lines that have arrived, in order; the count. On std::bad_alloc the
    // news not yet told stays here, to be taken again (or given back when the inbox goes).
    std::size_t take(RemovedLineStore& store) EXCLUDES(mutex_);
    // At most `most` chunks of the usual size at once (with the build, waiting for the window,
    // being written or ready): past it the build waits for the window to give one back, unless
    // `stop` has been requested, so that a window falling behind a fast build holds `most`
    // chunks and no more. 0, as made: no limit. Before the build begins.
    void limitChunks(std::size_t most, const StopRequest* stop) EXCLUDES(mutex_);
    // How many times the build has waited at that limit.
    std::uint64_t chunkWaits() EXCLUDES(mutex_);
    // On the window's thread, which is idle most of the time: has `count` chunks ready for
    // the build, their pages already taken. A page's first touch costs most on a virtual
    // machine whose host takes idle memory back, and would otherwise fall on the build.
    void prepareChunks(std::size_t count) EXCLUDES(mutex_);

    // The build's part of the inbox: held by the functions that run on the build's thread,
    // and by whoever calls linesDropped() once that thread has ended.
    ThreadRole build_;

    // Chunks given back and kept ready for the build; any more are released.
    static constexpr std::size_t kMostReady = 4;

  private:
    // Lines handed over: those of `chunk` from `begin` up to `ends`, after the ones told before;
    // the last news of a chunk is `closed`, and the chunk goes back once it is taken.
    struct HandedOver {
        char* chunk;
        std::size_t capacity;
        std::size_t begin;
        std::vector<std::size_t> ends;
        std::vector<LinePlaces> places;  // of each line, or none
        bool closed;
    };
    void handOver(bool closed) REQUIRES(build_) EXCLUDES(mutex_);
    // Writes the news taken out (taking_) to the store, from the first not yet written; the
    // count of lines. On std::bad_alloc the rest stays for the next take.
    std::size_t writeTaken(RemovedLineStore& store) EXCLUDES(mutex_);
    // Gives a chunk back: kept ready when it is of the usual size and few are; under mutex_.
    void giveBack(char* chunk, std::size_t capacity) noexcept REQUIRES(mutex_);
    const std::size_t chunkSize_;
    LargeBlocks& blocks_;
    // The build's own: the chunk it writes into and the lines not yet handed over.
    char* chunk_ GUARDED_BY(build_) = nullptr;
    std::size_t capacity_ GUARDED_BY(build_) = 0;
    std::size_t used_ GUARDED_BY(build_) = 0;
    std::size_t handedUpTo_ GUARDED_BY(build_) = 0;  // of chunk_, told of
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
    std::vector<std::pair<std::size_t, LinesRead>> basesEnded_ GUARDED_BY(mutex_);  // not yet told
    std::vector<Lists> spare_ GUARDED_BY(mutex_);
    std::vector<char*> ready_ GUARDED_BY(mutex_);  // chunks of chunkSize_, pages taken
    // Chunks of chunkSize_ held, wherever they are; the limit on them (0: none) and the stop
    // request that lifts it; told when one comes back.
    std::size_t chunks_ GUARDED_BY(mutex_) = 0;
    std::size_t mostChunks_ GUARDED_BY(mutex_) = 0;
    const StopRequest* stop_ GUARDED_BY(mutex_) = nullptr;
    std::uint64_t chunkWaits_ GUARDED_BY(mutex_) = 0;
    std::condition_variable chunkBack_;
    // The window's own: news taken out of waiting_ and being written, from takenUpTo_ on.
    std::vector<HandedOver> taking_;
    std::size_t takenUpTo_ = 0;
};

}  // namespace virudi::ui
