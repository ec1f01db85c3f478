/*
 * Gives tests scratch directories, whole-file reads and writes, and a slow, plain model of
 * removing lines whose key repeats. The model works on bytes in memory: modelLines splits them,
 * modelKey cuts the key out of a line, and modelFold turns it into a form where equal keys are
 * equal strings. modelBuild runs those steps over one input with a linear search of the keys
 * written so far. modelRun does it for several bases at once, first settling encodings and the
 * last line of each key, then walking the lines in order to fill the outputs and reports. Folding
 * UTF-8 or loose keys needs ICU; without it those calls throw std::logic_error.
 */
#include "testSupport.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>

namespace testing_support {

TempDir::TempDir() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path p = fs::temp_directory_path() / ("virudi-test-" + std::to_string(random()));
        std::error_code ec;
        // create_directory returns true only when it made the directory itself, so a name already
        // taken just leads to another try and the object never adopts, and later deletes, a
        // directory it did not create.
        if (fs::create_directory(p, ec)) {
            path_ = p;
            return;
        }
    }
    throw std::runtime_error("cannot make a scratch directory");
}

TempDir::~TempDir() {
    // Every call here takes an error code, since an exception leaving a destructor would end the
    // test program.
    std::error_code ec;
    // Restore permissions a test may have taken away, then remove everything.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Runs before the iterator advances, because advancing is what opens a subdirectory: one
        // left without permissions must get them back first or its contents could not be reached.
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const {
    // u8string() holds char8_t, which does not convert to std::string, so the bytes are copied
    // over one by one.
    const std::u8string u = (path_ / utf8Path(name)).u8string();
    return {u.begin(), u.end()};
}

fs::path utf8Path(std::string_view utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

void writeFile(const std::string& path, std::string_view bytes) {
    std::ofstream f(utf8Path(path), std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string readFile(const std::string& path) {
    std::ifstream f(utf8Path(path), std::ios::binary);
    if (!f) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream s;
    // An empty file inserts nothing and sets the fail bit of `s`, yet str() still gives the empty
    // string, so empty files read correctly.
    s << f.rdbuf();
    return s.str();
}

namespace {

// The key runs through the first '|' and includes it: "q1|a" gives "q1|". A line without one gives
// the empty key, so all such lines count as duplicates of each other, while "|a" has the different
// key "|".
std::string modelKey(std::string_view line) {
    std::string key;
    for (char c : line) {
        key.push_back(c);
        if (c == '|') {
            return key;
        }
    }
    return {};
}

// A key folded as the model compares keys: two keys are the same when these are equal.
std::string modelFold(std::string_view key, virudi::Encoding encoding, bool loose = false) {
    if (loose) {
#if VIRUDI_TEST_ICU
        return icuLooseFold(key, encoding);
#else
        throw std::logic_error("the model compares loose keys only where ICU is");
#endif
    }
    if (encoding == virudi::Encoding::utf8) {
#if VIRUDI_TEST_ICU
        return icuFold(key);
#else
        throw std::logic_error("the model folds UTF-8 only where ICU is");
#endif
    }
    const auto& lower = referenceCp1251Lower();
    std::string folded;
    for (const char c : key) {
        // The cast to unsigned char keeps bytes from 0x80 up from becoming negative indexes where
        // char is signed.
        folded.push_back(static_cast<char>(lower[static_cast<unsigned char>(c)]));
    }
    return folded;
}

}  // namespace

// The lead byte carries the top bits and each following byte six more. For example 0x451 is below
// 0x800: 0x451 >> 6 is 0x11, giving 0xD1, and the low six bits are 0x11, giving 0x91.
std::string utf8Of(char32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

// LF ends a line, CR is dropped wherever it stands, and byte 26 ends the text, though a line begun
// before it still counts. So "a\r\nb" gives "a" and "b", and empty input gives no lines.
std::vector<std::string> modelLines(std::string_view bytes) {
    std::vector<std::string> lines;
    std::string current;
    bool pending = false;  // bytes seen since the last line end
    for (char c : bytes) {
        if (c == 26) {
            break;
        }
        if (c == '\n') {
            lines.push_back(current);
            current.clear();
            pending = false;
        } else {
            if (c != '\r') {
                current.push_back(c);
            }
            // Set for a CR too, so "a\n\r" ends with an extra empty line although nothing was
            // stored for it.
            pending = true;
        }
    }
    if (pending) {
        lines.push_back(current);
    }
    return lines;
}

// The first line is written without a lookup and counted in neither total. With keys q1, q2, Q1,
// q2 the output holds the first two lines, the last two are removed, processed is 3 and kept is 1.
ModelResult modelBuild(std::string_view input, virudi::Encoding encoding, bool loose) {
    [[maybe_unused]] bool mixed = false;  // each line read in its own encoding (ICU only)
    if (encoding == virudi::Encoding::automatic) {
#if VIRUDI_TEST_ICU
        encoding = modelEncoding(input);
        mixed = modelMixes(input);
#else
        throw std::logic_error("the model decides the encoding only where ICU is");
#endif
    }
    const auto fold = [&](std::string_view key) {
#if VIRUDI_TEST_ICU
        if (mixed) {
            return modelMixedFold(key, loose);
        }
#endif
        return modelFold(key, encoding, loose);
    };
    ModelResult r;
    const std::vector<std::string> lines = modelLines(input);
    // Empty input still gives one empty line.
    r.output = (lines.empty() ? std::string() : lines[0]) + "\r\n";
    const bool markedUtf8 = encoding == virudi::Encoding::utf8 && !lines.empty() &&
                            lines[0].starts_with("\xEF\xBB\xBF");
    // The folded keys of the lines written so far, looked through one by one. In UTF-8 the
    // byte-order mark before the first line is not part of its key.
    std::vector<std::string> written;
    if (!lines.empty()) {
        const std::string_view first = lines[0];
        written.push_back(fold(modelKey(markedUtf8 ? first.substr(3) : first)));
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string key = fold(modelKey(lines[i]));
        if (std::find(written.begin(), written.end(), key) != written.end()) {
            r.removed.push_back(lines[i]);
        } else {
            r.output += lines[i] + "\r\n";
            written.push_back(std::move(key));
            ++r.kept;
        }
        ++r.processed;
    }
    return r;
}

#if VIRUDI_TEST_ICU
ModelRun modelRun(const std::vector<ModelBase>& bases, bool merged, bool keepLast) {
    std::vector<virudi::Encoding> encodings;
    std::vector<bool> mixed;  // each line read in its own encoding
    bool anyMixed = false;
    bool writtenMixed = false;  // among the bases that are not known
    bool cp1251 = false;
    bool utf8 = false;
    bool writtenCp1251 = false;  // among the bases that are not known
    bool writtenUtf8 = false;
    for (const ModelBase& base : bases) {
        encodings.push_back(modelEncoding(base.bytes));
        mixed.push_back(modelMixes(base.bytes));
        anyMixed = anyMixed || mixed.back();
        writtenMixed = writtenMixed || (!base.known && mixed.back());
        // A base of plain ASCII reads the same in both encodings, so it has no say in whether the
        // bases differ.
        const bool high = std::any_of(base.bytes.begin(), base.bytes.end(),
                                      [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
        cp1251 = cp1251 || (high && encodings.back() == virudi::Encoding::cp1251);
        utf8 = utf8 || (high && encodings.back() == virudi::Encoding::utf8);
        writtenCp1251 =
            writtenCp1251 || (!base.known && high && encodings.back() == virudi::Encoding::cp1251);
        writtenUtf8 =
            writtenUtf8 || (!base.known && high && encodings.back() == virudi::Encoding::utf8);
    }
    const bool asText = (cp1251 && utf8) || anyMixed;
    // An output that takes lines of both encodings is UTF-8: the Windows-1251 lines converted,
    // the byte the code page leaves undefined as U+FFFD.
    const bool writtenAsUtf8 = (writtenCp1251 && writtenUtf8) || writtenMixed;
    const auto inUtf8 = [](const std::string& line) {
        std::string text;
        for (const char c : line) {
            // The lookup gives 0 both for an undefined byte and for a real NUL; testing `c` keeps
            // the NUL as it is.
            const std::uint32_t cp = referenceCp1251Character(static_cast<unsigned char>(c));
            text += utf8Of(cp == 0 && c != 0 ? 0xFFFD : cp);
        }
        return text;
    };
    const auto fold = [&](std::string_view key, virudi::Encoding encoding) {
        // Bytes can be compared directly while all bases agree. Once they differ, ё is B8 in one
        // base and D1 91 in another, so Windows-1251 keys are converted first and both reach the
        // same ICU fold.
        if (!asText || encoding == virudi::Encoding::utf8) {
            return modelFold(key, encoding);
        }
        std::string text;
        for (const char c : key) {
            text += utf8Of(referenceCp1251Character(static_cast<unsigned char>(c)));
        }
        return icuFold(text);
    };
    // Every key seen so far, with the base and line of its first line.
    struct Seen {
        std::string key;
        std::size_t base;
        std::size_t line;
    };
    std::vector<Seen> seen;
    const auto linesOf = [&](std::size_t b) {
        std::vector<std::string> lines = modelLines(bases[b].bytes);
        lines.resize(std::min(lines.size(), bases[b].linesRead));
        return lines;
    };
    const auto keyOf = [&](std::size_t b, const std::vector<std::string>& lines, std::size_t i) {
        // Reads lines[0], so callers pass only a base that has lines. The mark is cut from the
        // first line's key alone; the line itself keeps it.
        const bool marked =
            encodings[b] == virudi::Encoding::utf8 && lines[0].starts_with("\xEF\xBB\xBF");
        const std::string key = modelKey(i == 0 && marked ? lines[i].substr(3) : lines[i]);
        return mixed[b] ? modelMixedFold(key) : fold(key, encodings[b]);
    };
    // Keeping the last: each key's last line among the bases written, and its first in a
    // known base, which wins.
    std::map<std::string, Seen> last;
    std::map<std::string, Seen> known;
    std::map<std::string, std::uint32_t> count;  // lines of the bases written with each key
    for (std::size_t b = 0; b < bases.size(); ++b) {
        // Decided by every line, those past a run's end too (only what comes before it was
        // written).
        const std::vector<std::string> lines = modelLines(bases[b].bytes);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string key = keyOf(b, lines, i);
            if (bases[b].known) {
                // try_emplace leaves an existing entry alone, so the first line stays, while the
                // assignment to `last` below overwrites, so the last one stays.
                known.try_emplace(key, Seen{key, b, i + 1});
            } else {
                last[key] = Seen{key, b, i + 1};
                ++count[key];
            }
        }
    }
    ModelRun r;
    for (std::size_t b = 0; b < bases.size(); ++b) {
        const std::vector<std::string> lines = linesOf(b);
        // Added for known bases too, so that outputs[b] always belongs to bases[b].
        r.outputs.emplace_back();
        if (lines.empty()) {
            r.outputs.back() = bases[b].known || merged ? "" : "\r\n";
            continue;
        }
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string& line = lines[i];
            // Only the run's first line is copied unlooked-up (and its table is empty then).
            const bool copied = seen.empty() && !keepLast;
            const std::string key = keyOf(b, lines, i);
            const auto found =
                std::find_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.key == key; });
            bool isNew = found == seen.end();
            Seen twin = isNew ? Seen{key, b, i + 1} : *found;
            if (isNew) {
                // Lines of known bases are recorded as well, so after a known base with lines, the
                // first line of a written base is looked up, not copied.
                seen.push_back(twin);
            }
            if (keepLast && !bases[b].known) {
                const auto inKnown = known.find(key);
                // at() always finds the key, because the pass above recorded every line of the
                // written bases, including those past linesRead.
                twin = inKnown != known.end() ? inKnown->second : last.at(key);
                isNew = twin.base == b && twin.line == i + 1;
            }
            if (bases[b].known) {
                continue;
            }
            if (!copied) {
                ++r.processed;
            }
            const bool convert =
                writtenAsUtf8 && (mixed[b] ? modelLineEncoding(line) == virudi::Encoding::cp1251
                                           : encodings[b] == virudi::Encoding::cp1251);
            if (isNew) {
                // A base's own output keeps its original bytes; only a merged one needs a single
                // encoding. The removed list is shared by all bases, so there conversion does not
                // depend on `merged`.
                const std::string written = convert && merged ? inUtf8(line) : line;
                r.outputs[b] += written + "\r\n";
                r.counts += std::to_string(count.at(key)) + "\t" + written + "\r\n";
                r.kept += copied ? 0 : 1;
            } else {
                r.removed += (convert ? inUtf8(line) : line) + "\r\n";
                r.why += bases[b].name + "\t" + std::to_string(i + 1) + "\t" +
                         bases[twin.base].name + "\t" + std::to_string(twin.line) + "\r\n";
            }
        }
    }
    // A merged base that took no line gets the one empty line an empty base gives.
    std::size_t lastWritten = bases.size();
    bool anyLine = false;
    for (std::size_t b = 0; merged && b < bases.size(); ++b) {
        if (!bases[b].known) {
            // Stays at bases.size() when every base is known, and then no empty line is added.
            lastWritten = b;
            anyLine = anyLine || !r.outputs[b].empty();
        }
    }
    if (merged && lastWritten < bases.size() && !anyLine) {
        r.outputs[lastWritten] = "\r\n";
    }
    return r;
}
#endif

}  // namespace testing_support
