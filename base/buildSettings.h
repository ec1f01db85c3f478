// What a build is told besides its files: how keys compare, from what size the work is
// shared with a second thread, and where the key indexes take their memory. The defaults
// below are the programs' own, in this one place; tests pass their own.
#pragma once

#include <cstdint>

#include "encoding.h"
#include "largePages.h"

namespace virudi {

struct BuildSettings {
    // How keys compare; with Encoding::automatic, UTF-16 and UTF-32 text is refused.
    Encoding encoding = Encoding::automatic;
    // Regular files from this size up are read, folded and hashed on a second thread, which
    // also looks up a share of the keys; below it a second thread costs more than it gives
    // (docs/performance.md, "Two threads").
    std::uint64_t twoThreadsFrom = std::uint64_t{16} << 20;
    // UTF-8 keys take the second thread longer to fold: it looks up a share of them only in
    // files from this size up, where the caller's lookups go to memory.
    std::uint64_t utf8SharedFrom = std::uint64_t{512} << 20;
    // Where the key indexes take their large blocks.
    LargeBlocks* blocks = &LargeBlocks::system();
};

}  // namespace virudi
