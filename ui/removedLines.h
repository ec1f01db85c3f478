// The list of removed lines: every build's removed lines kept as bytes, decoded in the build's
// encoding only when a line is shown or copied, and the view that shows them. The view lays
// out only the rows in sight, so that millions of lines cost their bytes and little more.
#pragma once

#include <QAbstractScrollArea>
#include <QStringDecoder>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "encoding.h"
#include "newBase.h"

namespace virudi::ui {

// The removed lines, as bytes: packed one after another into chunks that never move (4 MiB
// blocks of the core's large pages, or one the size of a longer line), with each line's start
// (8 bytes a line) and the encoding of each build's lines. A build's thread writes its lines
// straight into the chunks (RemovedLineInbox); the store learns of them a few thousand at a
// time, and owns every chunk it has heard of. A chunk the build has done with, and left with
// more room unused than 8 bytes for each line in it, is moved into a block of its own size, so
// that the list holds at most its lines' bytes and 16 bytes a line.
class RemovedLineStore {
  public:
    RemovedLineStore() = default;
    ~RemovedLineStore();
    RemovedLineStore(const RemovedLineStore&) = delete;
    RemovedLineStore& operator=(const RemovedLineStore&) = delete;

    std::size_t size() const noexcept { return starts_.size(); }
    std::string_view line(std::size_t i) const noexcept;
    // The lines from here on were removed by a build reading in `encoding` (Encoding::automatic
    // until it is known: those lines are ASCII).
    void beginRun(Encoding encoding);
    void setRunEncoding(Encoding encoding) noexcept { runs_.back().encoding = encoding; }
    Encoding encodingOf(std::size_t i) const noexcept;
    // Lines written into `chunk` (of `capacity` bytes), one after another from where the last
    // of its lines ended (or its start), line k ending at ends[k]; `closed` when nothing more
    // will be written into it. The store owns the chunk from the first call that names it.
    void adopt(char* chunk, std::size_t capacity, const std::vector<std::size_t>& ends,
               bool closed);
    // Not while a build writes into the last chunk.
    void clear() noexcept;

  private:
    static constexpr unsigned kOffsetBits = 40;  // a line's start: chunk number, then offset
    struct Chunk {
        char* bytes;
        std::size_t capacity;
        std::size_t used;
        std::size_t lines;
    };
    struct Run {
        std::size_t firstLine;
        Encoding encoding;
    };
    void trim(Chunk& chunk) noexcept;

    // Each line's start, in pages that never move: 4,096 starts in the first, each page
    // twice the one before up to 2 MiB (large pages), then 2 MiB pages. A vector would copy
    // every start, and take every page of new memory, each time it grew.
    class Starts {
      public:
        ~Starts() { clear(); }
        std::size_t size() const noexcept { return size_; }
        std::uint64_t operator[](std::size_t i) const noexcept {
            const Place p = place(i);
            return pages_[p.page][p.offset];
        }
        void push_back(std::uint64_t start);
        void clear() noexcept;

      private:
        static constexpr unsigned kFirstBits = 12;    // 4,096 starts
        static constexpr unsigned kGrowingPages = 7;  // up to 2^18 starts, 2 MiB
        static constexpr std::size_t kLargePageStarts = std::size_t{1} << (kFirstBits + 6);
        static constexpr std::size_t kGrowingStarts = (std::size_t{1} << kFirstBits) * 127;
        struct Place {
            std::size_t page;
            std::size_t offset;
        };
        static Place place(std::size_t i) noexcept;
        static std::size_t pageSize(std::size_t page) noexcept;
        std::vector<std::uint64_t*> pages_;
        std::size_t size_ = 0;
    };

    std::vector<Chunk> chunks_;
    Starts starts_;
    std::vector<Run> runs_;
};

// Where a build on another thread puts its removed lines: straight into the chunks of the
// window's store, telling the window of them a few thousand at a time; the window takes the
// news on its own thread (take()).
class RemovedLineInbox final : public RemovedLines {
  public:
    ~RemovedLineInbox() override;
    void append(std::string_view line) override;  // on the build's thread
    void flush();                                 // on the build's thread, at its end
    // Tells `store` of the lines that have arrived; the count.
    std::size_t take(RemovedLineStore& store);
    // On the window's thread, which is idle most of the time: has `count` chunks ready for
    // the build, their pages already taken. A page's first touch costs most on a virtual
    // machine whose host takes idle memory back, and would otherwise fall on the build.
    void prepareChunks(std::size_t count);

    static constexpr std::size_t kChunkSize = std::size_t{4} << 20;

  private:
    struct News {
        char* chunk;
        std::size_t capacity;
        std::vector<std::size_t> ends;
        bool closed;
    };
    void handOver(bool closed);
    // The build's own: the chunk it writes into and the lines not yet told of.
    char* chunk_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
    bool told_ = false;  // the window has been told of chunk_, and owns it
    std::vector<std::size_t> ends_;
    std::uint64_t sinceCheck_ = 0;
    std::int64_t handedAt_ = 0;
    // Told, waiting for the window, in order; and emptied lists, for the build to fill.
    std::mutex mutex_;
    std::vector<News> waiting_;
    std::vector<std::vector<std::size_t>> spare_;
    std::vector<char*> ready_;  // chunks of kChunkSize, pages taken
};

// The list: one row per removed line, decoded in its build's encoding when it is painted or
// copied (a byte 0 shows as U+2400, bytes not valid in the encoding as U+FFFD), a line wider
// than the view cut with "…" and shown whole (up to kTipCharacters) in a tooltip. Only the
// rows in sight are laid out and painted. Rows are selected with the mouse and the keyboard
// as one range (Shift+click, Shift+arrows, Ctrl+A) and copied as plain text; the context menu
// copies, selects all, clears the list and saves it. A screen reader reads it as a list.
class RemovedLinesView final : public QAbstractScrollArea {
    Q_OBJECT
  public:
    explicit RemovedLinesView(QWidget* parent = nullptr);

    RemovedLineStore& store() noexcept { return store_; }
    const RemovedLineStore& store() const noexcept { return store_; }
    // Shows the lines appended to the store since the last call.
    void showAppended();
    std::size_t rows() const noexcept { return shown_; }

    // Line `i` decoded, whole or cut after `most` characters with "…".
    QString text(std::size_t i, qsizetype most) const;
    static constexpr qsizetype kRowCharacters = 1024;  // a row decodes at most these
    static constexpr qsizetype kTipCharacters = 4096;  // a tooltip shows at most these

    // The selected rows, first and last, when there are any.
    bool selection(std::size_t& first, std::size_t& last) const noexcept;
    std::size_t currentRow() const noexcept { return current_; }
    void selectRows(std::size_t first, std::size_t last);
    void selectAll();
    // The selected lines joined by '\n', decoded; to the clipboard as plain text only.
    QString selectedText() const;
    void copySelection() const;
    // Empties the list; not while a build writes into it (buildRunning).
    void clearList();
    void setBuildRunning(bool running) noexcept { buildRunning_ = running; }
    // Writes every line's bytes, each ended by CR LF, as virudi-dedup -r does; false, with
    // `error` set to the message, on failure. Never onto a file a build is reading or writing,
    // this window's (the files `busyFiles` names) or another program's (its lock): that is
    // refused as a second run would be.
    bool saveTo(const QString& path, QString& error) const;
    std::function<std::vector<std::string>()> busyFiles;

    // The first row in sight, and how many fit.
    std::size_t topRow() const noexcept;
    std::size_t rowsInSight() const noexcept;
    int rowHeight() const noexcept;
    QRect rowRect(std::size_t row) const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    void saveAs();
    void updateScrollBar();
    // Makes `row` current (extending the selection from its anchor when `extend`), in sight.
    void moveTo(std::size_t row, bool extend);
    void scrollTo(std::size_t row);
    std::size_t rowAt(int y) const noexcept;
    void tellAccessibility(std::size_t row);

    RemovedLineStore store_;
    std::size_t shown_ = 0;
    std::size_t anchor_ = 0;
    std::size_t current_ = 0;
    bool selected_ = false;  // anchor_..current_ is selected
    bool buildRunning_ = false;
    // Windows-1251 is decoded with the core's own table: a Qt without ICU has no codec for it.
    mutable QStringDecoder utf8_{QStringDecoder::Utf8, QStringConverter::Flag::Stateless};
};

}  // namespace virudi::ui
