#include "newBase.h"

#include <array>
#include <exception>
#include <optional>

#include "keyIndex.h"

namespace virudi {

std::uint32_t processedCount = 0;
std::uint32_t keptCount = 0;
bool baseReady = false;

void buildNewBase(const std::string& path, RemovedLines& removedLines) {
    buildNewBase(BaseEnd::path(path), BaseEnd::path(outputBasePath(path)), removedLines);
}

void buildNewBase(const BaseEnd& input, const BaseEnd& output, RemovedLines& removedLines) {
    processedCount = 0;
    keptCount = 0;
    baseReady = false;

    // The output is created before the input is opened, but never over the input itself.
    FileId inputId;
    const bool inputKnown = input.fd < 0 && fileIdOf(input.name, inputId);
    std::uint32_t removedCount = 0;
    std::optional<OutFile> out;
    if (output.fd < 0) {
        out.emplace(output.name, inputKnown ? &inputId : nullptr);
    } else {
        out.emplace(output.fd, output.name);
    }
    try {
        std::optional<LineReader> in;
        if (input.fd < 0) {
            in.emplace(input.name);
        } else {
            in.emplace(input.fd, input.name);
        }
        KeyIndex seen;

        // The first line is copied whatever it holds and takes part in every lookup.
        std::string_view line = in->readLine();
        seen.insert(lineKey(line));
        out->writeLine(line);

        // Later lines pass through a short ring: each is read, folded and hashed, and its
        // place in the index fetched, some lines before it is looked up; a few lines later
        // the stored key it will be compared with is fetched too. The index's cache misses
        // then overlap instead of following one another.
        struct Pending {
            std::string line;
            std::string folded;
            KeyIndex::Staged key;
        };
        constexpr std::size_t kAhead = 32;       // lines read ahead
        constexpr std::size_t kMatchAhead = 16;  // of which the stored keys are fetched
        constexpr std::size_t kAheadBytes = std::size_t{1} << 20;  // long lines one by one
        std::array<Pending, kAhead> ring;
        std::size_t head = 0;
        std::size_t waiting = 0;
        std::size_t aheadBytes = 0;
        bool more = true;
        std::exception_ptr readFailure;
        for (;;) {
            while (more && waiting < kAhead && (waiting == 0 || aheadBytes < kAheadBytes)) {
                Pending& p = ring[(head + waiting) % kAhead];
                try {
                    more = in->next(line);
                } catch (...) {  // the lines read before it are handled first
                    readFailure = std::current_exception();
                    more = false;
                }
                if (!more) {
                    break;
                }
                p.line.assign(line);
                p.key = KeyIndex::stage(lineKey(p.line), p.folded);
                seen.prefetch(p.key);
                aheadBytes += p.line.size();
                ++waiting;
            }
            if (waiting == 0) {
                break;
            }
            if (waiting > kMatchAhead) {
                seen.prefetchMatch(ring[(head + kMatchAhead) % kAhead].key);
            }
            Pending& p = ring[head];
            if (seen.insert(p.key)) {
                out->writeLine(p.line);
                ++keptCount;
            } else {
                removedLines.append(p.line);
                ++removedCount;
            }
            ++processedCount;
            aheadBytes -= p.line.size();
            if (p.line.capacity() > kAheadBytes) {  // a long line's room is not kept
                std::string().swap(p.line);
                std::string().swap(p.folded);
            }
            head = (head + 1) % kAhead;
            --waiting;
        }
        if (readFailure) {
            std::rethrow_exception(readFailure);
        }
        in->close();
        out->close();
    } catch (...) {
        out->abandon();
        // A failed write leaves only whole lines in the output; the counts follow what it
        // holds, so that processed - kept is still the number of lines listed as removed.
        const std::uint64_t lines = out->wholeLines();
        const std::uint32_t kept = lines > 0 ? static_cast<std::uint32_t>(lines - 1) : 0;
        if (kept < keptCount) {
            keptCount = kept;
            processedCount = keptCount + removedCount;
        }
        throw;
    }
    baseReady = true;
}

bool findKey(const std::string& path, std::string_view key) {
    LineReader in(path);
    std::string_view line;
    bool found = false;
    while (!found && in.next(line)) {
        found = sameKey(lineKey(line), key);
    }
    in.close();
    return found;
}

std::string statusText() {
    std::string text = std::to_string(processedCount);
    text += " strings are processed, ";
    text += std::to_string(processedCount - keptCount);
    text += " string(s) is(are) deleted.";
    return text;
}

}  // namespace virudi
