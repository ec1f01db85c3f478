/*
 * Turns the places the store keeps for a removed line into file names, line numbers, saved rows
 * and a suggested file name. A place is resolved through the file list of the line's own run,
 * since its base index means nothing in another run. Reading a kept line back takes two steps: a
 * job is first copied out of the store, then run against the disk without touching the store.
 */
#include "removedLineWhy.h"

#include <algorithm>
#include <exception>

#include "language.h"
#include "lineReader.h"

namespace virudi::ui {

std::string nativePath(std::string_view path) {
    std::string native(path);
#ifdef _WIN32
    std::replace(native.begin(), native.end(), '/', '\\');
#endif
    return native;
}

namespace {

// The pointer is into the run's own list, so it must not outlive a change to that list. Null
// covers a base index past its end, including a run whose files have not been set.
const RemovedLineStore::RunFile* fileOf(const std::vector<RemovedLineStore::RunFile>& files,
                                        std::uint64_t place) {
    const std::size_t base = LinePlaces::base(place);
    return base < files.size() ? &files[base] : nullptr;
}

std::string named(const RemovedLineStore::RunFile* file) {
    return file == nullptr ? std::string("?") : nativePath(file->path);
}

}  // namespace

std::optional<LineWhy> lineWhy(const RemovedLineStore& store, std::size_t i) {
    const LinePlaces p = store.places(i);
    // Line numbers count from 1, so a known place is never 0, even in base 0.
    if (p.own == 0) {
        return std::nullopt;
    }
    const auto& files = store.filesOf(i);
    // Base indices are compared, not names, so two unlisted bases both shown as "?" can still
    // count as elsewhere.
    return LineWhy{named(fileOf(files, p.own)),
                   LinePlaces::line(p.own),
                   named(fileOf(files, p.kept)),
                   LinePlaces::line(p.kept),
                   LinePlaces::base(p.own) != LinePlaces::base(p.kept),
                   p.similar()};
}

std::string matchedWords(const LineWhy& why, std::string_view pattern) {
    return fill(pattern,
                {std::to_string(why.line), why.file, std::to_string(why.keptLine), why.keptFile});
}

void appendWhyRows(std::string& out, const RemovedLineStore& store, std::size_t first,
                   std::size_t last, std::string_view end) {
    // `last` is inclusive; the size test also ends the loop when `last` is the largest
    // std::size_t.
    for (std::size_t i = first; i <= last && i < store.size(); ++i) {
        if (const auto why = lineWhy(store, i)) {
            out += why->file;
            out += '\t';
            out += std::to_string(why->line);
            out += '\t';
            out += why->keptFile;
            out += '\t';
            out += std::to_string(why->keptLine);
            out += end;
        }
    }
}

std::optional<KeptLineJob> keptLineJob(const RemovedLineStore& store, std::size_t i) {
    const LinePlaces p = store.places(i);
    const RemovedLineStore::RunFile* kept = p.own == 0 ? nullptr : fileOf(store.filesOf(i), p.kept);
    if (kept == nullptr) {
        return std::nullopt;
    }
    return lineJob(*kept, LinePlaces::line(p.kept));
}

std::optional<KeptLineJob> lineJob(const RemovedLineStore::RunFile& file, std::uint64_t line) {
    if (file.lineStarts.empty()) {  // the build has not ended yet
        return std::nullopt;
    }
    // Read back from the base, on from the nearest line whose start the build noted.
    const std::size_t at =
        std::min<std::size_t>((line - 1) / kLineStartsEvery, file.lineStarts.size() - 1);
    return KeptLineJob{file.path, file.stamp, file.lineStarts[at], 1 + at * kLineStartsEvery,
                       line,      file.read()};
}

KeptLineBytes readKeptLine(const KeptLineJob& job) {
    // Read back only while the base is the file the run read.
    if (!job.stamp || fileStampOf(job.path) != job.stamp) {
        return {KeptLineBytes::How::changed, {}};
    }
    try {
        return {KeptLineBytes::How::read, lineOfBase(job.path, job.from, job.fromLine, job.line)};
    } catch (const std::exception& e) {
        return {KeptLineBytes::How::failed, e.what()};
    }
}

std::string suggestedSaveName(const RemovedLineStore& store, std::size_t rows, bool why) {
    // `rows` is a count; without this test, rows - 1 would wrap round at 0.
    if (rows == 0) {
        return {};
    }
    // Beside the base of the last line listed, named after it as its new base is.
    const LinePlaces p = store.places(rows - 1);
    const RemovedLineStore::RunFile* file =
        p.own == 0 ? nullptr : fileOf(store.filesOf(rows - 1), p.own);
    if (file == nullptr) {
        return {};
    }
    // The ending is added after the base's own extension: a.txt gives a.txt.removed.txt.
    return nativePath(file->path) + (why ? ".why.tsv" : ".removed.txt");
}

}  // namespace virudi::ui
