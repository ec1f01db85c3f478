// Lines handed to the build some way ahead of their turn: each is read, folded and hashed,
// and its place in the key index fetched, a few dozen lines before it is looked up; a few
// lines later the stored key it will be compared with is fetched too. The index's cache
// misses then overlap instead of following one another.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include "keyIndex.h"
#include "lineReader.h"

namespace virudi {

class ReadAhead {
  public:
    struct Line {
        std::string_view text;
        KeyIndex::Staged key;
    };

    // Stages with the fold of the reader's encoding, told to `index` once `auto` decides.
    ReadAhead(LineReader& in, KeyIndex& index)
        : in_(in), index_(index), decided_(in.encoding() != Encoding::automatic) {}

    // The next line with its staged key, valid until the next call; false at the end of the
    // text. A read error, or a request to stop (Interrupted), is raised only after every line
    // read before it has been handed out.
    bool next(Line& line);

  private:
    struct Pending {
        std::string line;
        std::string folded;
        KeyIndex::Staged key;
    };
    static constexpr std::size_t kAhead = 32;       // lines read ahead
    static constexpr std::size_t kMatchAhead = 16;  // of which the stored keys are fetched
    // Lines held ahead stop at this many bytes, so that long lines are held one at a time.
    static constexpr std::size_t kAheadBytes = std::size_t{1} << 20;

    void release();  // gives up the line handed out last

    LineReader& in_;
    KeyIndex& index_;
    bool decided_;  // the encoding is known
    std::array<Pending, kAhead> ring_;
    std::size_t head_ = 0;
    std::size_t waiting_ = 0;
    std::size_t aheadBytes_ = 0;
    bool handedOut_ = false;
    bool more_ = true;
    std::exception_ptr readFailure_;
};

}  // namespace virudi
