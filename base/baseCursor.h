// One base of a run as the build reads it: opened on its turn (RunInputs), its first line
// with its byte-order mark left out of the key, the fold of its encoding, the stray bytes of
// its keys, where a Ctrl-Z ended it; and, past the memory budget, read a second time, from its
// start, from a line of it, or from the copy of a pipe, once it is known to be unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "keyIndex.h"
#include "keys.h"
#include "lineReader.h"
#include "newBase.h"
#include "osFile.h"

namespace virudi {

// How a run folds keys besides the encoding of each base.
struct FoldChoice {
    bool cp1251AsText = false;
    bool loose = false;
    char separator = kDefaultSeparator;
    const KeyFold& of(Encoding encoding) const {
        return foldFor(encoding, cp1251AsText, loose, separator);
    }
    // The fold of what `in` reads: of its encoding, or of each line's (LineReader::mixed).
    const KeyFold& of(const LineReader& in) const {
        return in.mixed() ? mixedFold(loose, separator) : of(in.encoding());
    }
};

// A reader that has not decided by the end has seen only ASCII, which reads alike either way.
inline Encoding decided(Encoding e) {
    return e == Encoding::automatic ? Encoding::cp1251 : e;
}

// In UTF-8 a byte-order mark before the first line is not part of its key.
std::string_view withoutByteOrderMark(std::string_view firstLine, Encoding encoding);

class BaseCursor {
  public:
    BaseCursor(RunBase& base, std::size_t index, RunInputs* inputs, FoldChoice folds);

    // Opens the base (from RunInputs, unless it came open) and notes what file it is now.
    LineReader& open();
    // The reader its lines come from now: the base's own, or the copy read in its stead.
    LineReader& reading() noexcept { return again_ ? *again_ : *in_; }
    // Its encoding as far as it has been read (Encoding::automatic while it has no reader:
    // one being opened again that failed).
    Encoding encoding() const noexcept;
    std::size_t index() const noexcept { return index_; }
    // Its size when it is a regular file; 0 otherwise.
    std::uint64_t size() const noexcept { return size_; }
    const KeyFold& fold() const { return folds_.of(*in_); }
    const FoldChoice& folds() const noexcept { return folds_; }

    // Its first line and that line's key, folded (valid until the next line is read).
    struct First {
        std::string_view text;
        KeyIndex::Staged key;
    };
    First readFirst();
    // Adds to the stray bytes of its keys.
    void addStrays(std::uint64_t strays) noexcept { strays_ += strays; }

    // For a second reading: raises EInOutError ("it changed while the run read it") when the
    // file is no longer what it was when it was opened (its size, its time of last change).
    void checkUnchanged() const;
    // The same base read again from byte `offset` (where a line begins) as `encoding`, once
    // checked; or, for a base that cannot be read twice, from `copy` (its lines as copied).
    LineReader& readAgain(std::uint64_t offset, Encoding encoding);
    LineReader& readCopy(std::unique_ptr<LineReader> copy, Encoding encoding);
    // Raises EInOutError for a second reading that found fewer or more lines than the first.
    [[noreturn]] void changed() const;

    // Closes it, and notes in its RunBase how it was read: its encoding, the stray bytes of
    // its keys, where a Ctrl-Z ended it.
    void finish();

  private:
    RunBase& base_;
    std::size_t index_;
    RunInputs* inputs_;
    FoldChoice folds_;
    LineReader* in_ = nullptr;
    std::unique_ptr<LineReader> again_;  // a copy read in the base's stead
    std::optional<FileStamp> stamp_;
    std::uint64_t size_ = 0;
    std::uint64_t strays_ = 0;
    std::string folded_;
};

}  // namespace virudi
