#include "newBase.h"

#include <optional>

#include "keyIndex.h"
#include "lineReader.h"
#include "outFile.h"
#include "readAhead.h"

namespace virudi {

std::uint32_t processedCount = 0;
std::uint32_t keptCount = 0;
bool baseReady = false;

namespace {

// After a failure: a failed write leaves only whole lines in the output, and the counts
// follow what it holds, so that processed - kept is still the number of lines removed.
void countOnlyWhatTheOutputHolds(const OutFile& out, std::uint32_t removedCount) {
    const std::uint64_t lines = out.wholeLines();
    const std::uint32_t kept = lines > 0 ? static_cast<std::uint32_t>(lines - 1) : 0;
    if (kept < keptCount) {
        keptCount = kept;
        processedCount = keptCount + removedCount;
    }
}

void resetRunState() {
    processedCount = 0;
    keptCount = 0;
    baseReady = false;
}

}  // namespace

std::string outputBasePath(std::string_view inputPath) {
    std::string out(inputPath);
    out += ".out";
    return out;
}

void buildNewBase(const std::string& path, RemovedLines& removedLines) {
    resetRunState();
    buildNewBase(File::openRead(path), BaseEnd::path(outputBasePath(path)), removedLines);
}

void buildNewBase(File input, const BaseEnd& output, RemovedLines& removedLines) {
    resetRunState();
    // The input is open before the output is touched, so a base that cannot be read costs
    // no earlier output; the output is never the input, by the identity of the open file.
    const std::optional<FileId> inputId = input.id();
    std::optional<OutFile> created;
    if (output.fd < 0) {
        created.emplace(output.name, inputId);
    } else {
        created.emplace(File::borrow(output.fd, output.name));
    }
    OutFile& out = *created;
    std::uint32_t removedCount = 0;
    try {
        LineReader in(std::move(input));
        KeyIndex seen;

        // The first line is copied whatever it holds and takes part in every lookup.
        const std::string_view first = in.readLine();
        seen.insert(lineKey(first));
        out.writeLine(first);

        ReadAhead ahead(in, seen);
        ReadAhead::Line line;
        while (ahead.next(line)) {
            if (seen.insert(line.key)) {
                out.writeLine(line.text);
                ++keptCount;
            } else {
                removedLines.append(line.text);
                ++removedCount;
            }
            ++processedCount;
        }
        in.close();
        out.close();
    } catch (Interrupted& stop) {
        out.abandon();
        countOnlyWhatTheOutputHolds(out, removedCount);
        stop.outputLines = out.wholeLines();
        throw;
    } catch (...) {
        out.abandon();
        countOnlyWhatTheOutputHolds(out, removedCount);
        throw;
    }
    baseReady = true;
}

bool findKey(const std::string& path, std::string_view key) {
    LineReader in(path);
    const KeyFold& fold = cp1251Fold();
    std::string wanted;
    std::string buffer;
    const std::string_view folded = fold.fold(key, wanted);
    std::string_view line;
    bool found = false;
    while (!found && in.next(line)) {
        found = fold.fold(lineKey(line), buffer) == folded;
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
