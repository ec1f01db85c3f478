#include "newBase.h"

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

        while (in->next(line)) {
            if (seen.insert(lineKey(line))) {
                out->writeLine(line);
                ++keptCount;
            } else {
                removedLines.append(line);
            }
            ++processedCount;
        }
        in->close();
        out->close();
    } catch (...) {
        out->abandon();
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
