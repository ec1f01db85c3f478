// virudi-dedup: writes each de-duplicated base beside BASE as BASE.out.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "newBase.h"
#include "outFile.h"
#include "progressLine.h"
#include "virudiVersion.h"

namespace {

constexpr const char* kProgram = "virudi-dedup";
constexpr const char* kStdio = "-";

struct Options {
    std::vector<std::string> bases;
    std::vector<std::string> known;
    std::string outputPath;
    std::string removedPath;
    std::string whyPath;
    virudi::Encoding encoding = virudi::Encoding::automatic;
    bool quiet = false;
    bool dryRun = false;
    // --progress or --no-progress; otherwise shown on a terminal unless --quiet.
    std::optional<bool> progress;
};

// Removed lines written as a base of their own, or dropped when there is no file for them.
class RemovedToFile final : public virudi::RemovedLines {
  public:
    explicit RemovedToFile(virudi::OutFile* file) : file_(file) {}
    void append(std::string_view line) override {
        if (file_ != nullptr) {
            file_->writeLine(line);
        }
    }
    virudi::OutFile* file() noexcept override { return file_; }
    void dropLast(std::uint64_t) override {}  // the file is cut back with the new base

  private:
    virudi::OutFile* file_;
};

// The --why rows: "FILE<TAB>LINE<TAB>KEPT_FILE<TAB>KEPT_LINE" for each removed line, the
// files named as on the command line. Each row is put together in one reused buffer.
class WhyRows final : public virudi::RemovalPlaces {
  public:
    WhyRows(virudi::OutFile& file, const std::vector<std::string>& names) : file_(file) {
        std::size_t longest = 0;
        for (const std::string& name : names) {
            named_.push_back(name + '\t');
            longest = std::max(longest, name.size());
        }
        row_.resize(2 * (longest + 1 + kDigits));
    }
    void removed(std::size_t base, std::uint64_t line, std::size_t keptBase, std::uint64_t keptLine,
                 std::uint64_t tag) override {
        char* at = put(row_.data(), named_[base]);
        at = std::to_chars(at, at + kDigits, line).ptr;
        *at++ = '\t';
        at = put(at, named_[keptBase]);
        at = std::to_chars(at, at + kDigits, keptLine).ptr;
        file_.writeLine(std::string_view(row_.data(), static_cast<std::size_t>(at - row_.data())),
                        tag);
    }
    virudi::OutFile* file() noexcept override { return &file_; }

  private:
    static constexpr std::size_t kDigits = 20;  // of a 64-bit number
    static char* put(char* at, const std::string& text) {
        std::memcpy(at, text.data(), text.size());
        return at + text.size();
    }
    virudi::OutFile& file_;
    std::vector<std::string> named_;  // each name with its tab
    std::string row_;
};

int fail(const std::string& message) {
    std::cerr << kProgram << ": " << message << '\n';
    return 1;
}

int usageError(const std::string& message) {
    std::cerr << kProgram << ": " << message << "\nRun with --help for more information.\n";
    return 2;
}

void describeOptions(CLI::App& app, Options& o) {
    app.get_formatter()->label("REQUIRED", "");  // BASE is the one argument, and it says so
    app.get_formatter()->label("Positionals", "Arguments");
    app.set_help_flag("-h,--help", "print this help and exit");
    app.set_version_flag("--version", "virudi-dedup " VIRUDI_VERSION "\n" VIRUDI_LICENSE_TEXT,
                         "print the version and the licence, and exit");
    app.add_option("BASE", o.bases,
                   "the bases to de-duplicate, in order: keys are shared across them, and each "
                   "keeps its own first line; - reads standard input")
        ->required()
        ->type_name("");
    app.add_option("-o,--output", o.outputPath,
                   "write the new base to FILE instead of BASE.out (with several bases, all "
                   "their kept lines in order: a merged base); - is standard output")
        ->type_name("FILE");
    app.add_option("-r,--removed", o.removedPath,
                   "also write the removed lines to FILE, one per line; - is standard output")
        ->type_name("FILE");
    app.add_option("-k,--known", o.known,
                   "a base whose keys count as present before the first BASE (repeatable): "
                   "nothing is written for it, and none of its lines is kept or removed")
        ->type_name("FILE")
        ->allow_extra_args(false)
        ->take_all();
    app.add_option("-w,--why", o.whyPath,
                   "write to FILE, for each removed line, where it was and the kept line with "
                   "its key: FILE<TAB>LINE<TAB>KEPT_FILE<TAB>KEPT_LINE, files named as given, "
                   "lines counted from 1; - is standard output")
        ->type_name("FILE");
    app.add_option_function<std::string>(
           "-e,--encoding",
           [&o](const std::string& name) {
               const auto encoding = virudi::encodingNamed(name);
               if (!encoding) {
                   throw CLI::ValidationError(
                       "--encoding", "unknown encoding '" + name + "' (auto, cp1251 or utf-8)");
               }
               o.encoding = *encoding;
           },
           "how keys compare: auto (the default), cp1251 (also windows-1251) or utf-8 (also "
           "utf8). auto refuses UTF-16 and UTF-32 text, takes a UTF-8 byte-order mark for "
           "UTF-8, and otherwise looks at the 64 KiB of text from the first byte >= 0x80: "
           "valid UTF-8 there means UTF-8, anything else (or no such byte) Windows-1251. "
           "With several bases auto decides for each; when they differ, their keys "
           "compare as text, Windows-1251 ones folded as the same letters in UTF-8 are")
        ->type_name("NAME");
    app.add_flag("-q,--quiet", o.quiet,
                 "do not print the encoding of the keys and the counts at the end, nor the "
                 "progress line unless --progress asks for it");
    app.add_flag_callback(
           "--progress", [&o] { o.progress = true; },
           "show a progress line on standard error even when it is not a terminal")
        ->trigger_on_parse();  // in the order given, so that the last one counts
    app.add_flag_callback(
           "--no-progress", [&o] { o.progress = false; },
           "never show the progress line (the last of the two given counts; by default, when "
           "standard error is a terminal, it shows from one second on: how far through the "
           "file, the rate and the time left, or for standard input the bytes and lines read "
           "so far)")
        ->trigger_on_parse();
    app.add_flag("-n,--dry-run", o.dryRun,
                 "read the bases and print the encoding and the counts as a run would, and "
                 "check the outputs (BASE.out or -o, -r and -w) as a run would, but write "
                 "nothing: no output is created or changed");
}

// The first argument before "--" that looks like an option the program does not have.
std::optional<std::string> unknownOption(const CLI::App& app, int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            break;
        }
        if (arg.size() < 2 || arg[0] != '-') {
            continue;
        }
        const std::string name = arg[1] == '-' ? arg.substr(0, arg.find('=')) : arg.substr(0, 2);
        if (name != "--help" && name != "--version" && app.get_option_no_throw(name) == nullptr) {
            return "unknown option " + name;
        }
    }
    return std::nullopt;
}

// Whether the progress line shows: as told, or by itself when standard error is a terminal
// that the new base or the removed lines are not being written to as well.
bool showProgress(const Options& o, bool toStdout) {
    if (o.progress) {
        return *o.progress;
    }
    if (o.quiet || !virudi::File::standardError().isTerminal()) {
        return false;
    }
    return !(toStdout && virudi::File::standardOutput().isTerminal());
}

// One output of a run: a new base (of one base, or of all of them merged), the removed lines
// or the --why rows.
struct Output {
    std::string path;  // as given; - is standard output
    std::string what;  // how messages name it
    std::unique_ptr<virudi::OutFile> file;
};

std::string inQuotes(const std::string& name) {
    return "'" + name + "'";
}

// Runs the build as the options say; returns the exit status.
int run(const Options& o) {
    // The known bases first: their keys count as present before the first BASE.
    std::vector<std::string> names = o.known;
    names.insert(names.end(), o.bases.begin(), o.bases.end());
    const std::size_t firstBase = o.known.size();
    const bool several = names.size() > 1;
    if (std::count(names.begin(), names.end(), kStdio) > 1) {
        return usageError("standard input is given more than once");
    }
    // The same file twice would write its output twice, or remove every line of it but the
    // first: never what was meant, so it is refused, by name here and by identity below.
    for (std::size_t a = 0; a < names.size(); ++a) {
        if (std::find(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(a), names[a]) !=
            names.begin() + static_cast<std::ptrdiff_t>(a)) {
            return usageError(inQuotes(names[a]) + " is given more than once");
        }
    }

    std::vector<Output> outputs;  // the new bases first
    std::vector<std::size_t> outputOf(names.size(), 0);
    for (std::size_t i = firstBase; i < names.size(); ++i) {
        if (!o.outputPath.empty() && i > firstBase) {
            outputOf[i] = 0;  // one merged base
            continue;
        }
        std::string path = o.outputPath;
        if (path.empty()) {
            path = names[i] == kStdio ? kStdio : virudi::outputBasePath(names[i]);
        }
        std::string what = "the new base";
        if (several && o.outputPath.empty()) {
            what += " of " + inQuotes(names[i]);
        }
        outputOf[i] = outputs.size();
        outputs.push_back({path, what, nullptr});
    }
    const std::size_t newBases = outputs.size();
    std::optional<std::size_t> removedAt;
    std::optional<std::size_t> whyAt;
    if (!o.removedPath.empty()) {
        removedAt = outputs.size();
        outputs.push_back({o.removedPath, "the removed lines", nullptr});
    }
    if (!o.whyPath.empty()) {
        whyAt = outputs.size();
        outputs.push_back({o.whyPath, "the --why rows", nullptr});
    }
    for (std::size_t a = 0; a < outputs.size(); ++a) {
        for (std::size_t b = a + 1; b < outputs.size(); ++b) {
            if (outputs[a].path == outputs[b].path) {
                return usageError(outputs[a].what + " and " + outputs[b].what +
                                  (outputs[a].path == kStdio ? " cannot both go to standard output"
                                                             : " cannot go to the same file"));
            }
        }
    }
    const bool toStdout = std::any_of(outputs.begin(), outputs.end(),
                                      [](const Output& out) { return out.path == kStdio; });
    if (toStdout && virudi::standardOutputWasClosed()) {
        return fail(virudi::EInOutError::describe("write", "standard output", "it is closed"));
    }
    const auto nameOf = [](const Output& out) {
        return out.path == kStdio ? std::string("standard output") : out.path;
    };

    std::optional<virudi::RunInputs> inputs;
    std::vector<virudi::RunBase> bases(names.size());
    bool emptied = false;
    // Outputs made by this run and given up before the build are removed again; existing ones
    // are left as they were.
    const auto discardOutputs = [&] {
        for (Output& out : outputs) {
            if (out.file) {
                out.file->discard();
                out.file.reset();
            }
        }
    };
    // The base the run stopped in: the last that has a line read.
    const auto current = [&] {
        std::size_t at = firstBase;
        for (std::size_t i = 0; i < bases.size(); ++i) {
            if (bases[i].lines > 0 && i >= firstBase) {
                at = i;
            }
        }
        return at;
    };
    std::vector<std::uint64_t> sizes(names.size());  // of the inputs that are regular files
    bool asText = false;
    try {
        // The inputs are opened and read first: if one cannot be, no output has been touched.
        // Standard input that is a regular file is an input file as much as a named one is.
        inputs.emplace(names, o.encoding);
        for (std::size_t i = 0; i < names.size(); ++i) {
            sizes[i] = inputs->reader(i).file().size().value_or(0);
        }
        if (const auto same = inputs->sameFile()) {
            return usageError(inQuotes(names[same->first]) + " and " +
                              inQuotes(names[same->second]) + " are the same file");
        }
        const std::optional<virudi::FileId> stdoutId =
            toStdout ? virudi::File::standardOutput().id() : std::nullopt;
        // Standard output that is an input (`>> BASE`) would be read while it is written.
        if (inputs->has(stdoutId)) {
            return fail(
                virudi::EInOutError::describe("write", "standard output", "it is the input file"));
        }
        // Every output is opened and checked, against every input and against the others by
        // what file it is (not by how it is spelt), before any is emptied.
        std::vector<std::optional<virudi::FileId>> outIds;
        for (std::size_t k = 0; k < outputs.size(); ++k) {
            Output& out = outputs[k];
            if (out.path == kStdio) {
                out.file = std::make_unique<virudi::OutFile>(virudi::File::standardOutput());
                outIds.push_back(stdoutId);
                continue;
            }
            const std::optional<virudi::FileId> existing = virudi::fileIdOf(out.path);
            if (inputs->has(existing)) {
                throw virudi::EInOutError("create", out.path, EINVAL, "it is the input file");
            }
            for (std::size_t before = 0; before < k; ++before) {
                if (existing && outIds[before] == existing) {
                    discardOutputs();
                    return usageError(outputs[before].what + " and " + out.what +
                                      " cannot go to the same file");
                }
            }
            // A new file gets the permission bits of its own base, or of the first.
            out.file = inputs->openOutput(
                out.path, k < newBases && o.outputPath.empty() ? firstBase + k : firstBase);
            outIds.push_back(out.file->file().id());
        }
        for (std::size_t a = 0; a < outputs.size(); ++a) {
            for (std::size_t b = a + 1; b < outputs.size(); ++b) {
                if (outIds[a] && outIds[a] == outIds[b]) {
                    discardOutputs();
                    return usageError(outputs[a].what + " and " + outputs[b].what +
                                      " cannot go to the same file");
                }
            }
        }
        if (o.encoding == virudi::Encoding::automatic && several) {
            asText = inputs->differInEncoding();
        }
        if (o.dryRun) {
            // Checked as a run checks them, then given up untouched: the build runs with its
            // lines counted and dropped.
            discardOutputs();
            for (std::size_t k = 0; k < newBases; ++k) {
                outputs[k].file = std::make_unique<virudi::OutFile>(virudi::OutFile::Discarding{});
            }
        } else {
            for (Output& out : outputs) {
                out.file->empty();
            }
        }
        emptied = true;
        RemovedToFile removed(removedAt ? outputs[*removedAt].file.get() : nullptr);
        std::optional<WhyRows> why;
        if (whyAt && outputs[*whyAt].file) {
            why.emplace(*outputs[*whyAt].file, names);
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            bases[i].input = &inputs->reader(i);
            bases[i].output = i >= firstBase ? outputs[outputOf[i]].file.get() : nullptr;
        }
        // The progress line ends (and is erased) before anything else goes to standard error.
        virudi::BuildProgress progress;
        std::optional<virudi_cli::ProgressLine> progressLine;
        if (showProgress(o, toStdout)) {
            progressLine.emplace(progress, virudi::File::standardError());
        }
        virudi::BuildSettings settings;
        settings.encoding = o.encoding;
        settings.progress = progressLine ? &progress : nullptr;  // published only when shown
        virudi::buildNewBases(bases, removed, settings,
                              {.cp1251AsText = asText, .places = why ? &*why : nullptr});
        progressLine.reset();
        for (std::size_t k = newBases; k < outputs.size(); ++k) {
            if (outputs[k].file) {
                outputs[k].file->close();
            }
        }
        if (toStdout) {
            // Everything is written; a late error of the device still shows at close.
            virudi::closeStandardOutput();
        }
    } catch (const virudi::Interrupted& stop) {
        if (!emptied) {  // stopped while the bases were opened or read: nothing was written
            discardOutputs();
            std::cerr << kProgram << ": " << stop.what() << " before anything was written\n";
            return 128 + stop.signal();
        }
        for (std::size_t k = newBases; k < outputs.size(); ++k) {
            if (outputs[k].file) {
                outputs[k].file->abandon();  // the lines listed so far, whole
            }
        }
        std::cerr << kProgram << ": " << stop.what() << " after " << stop.linesHandled << " lines: "
                  << virudi::stoppedOutputText(nameOf(outputs[outputOf[current()]]),
                                               stop.outputLines)
                  << '\n';
        return 128 + stop.signal();
    } catch (const std::exception&) {
        const std::exception_ptr failure = std::current_exception();
        if (!emptied) {  // refused before anything was written: as if never opened
            discardOutputs();
        }
        std::string where;
        if (!several) {
            where = virudi::outputsEndText();
        } else {
            for (std::size_t i = firstBase; i < bases.size(); ++i) {
                if (const std::uint64_t lost = bases[i].firstLineLost; lost == 1) {
                    where = "nothing of " + inQuotes(names[i]) + " was written";
                } else if (lost > 1) {
                    where = "what was written ends at line " + std::to_string(lost - 1) + " of " +
                            inQuotes(names[i]);
                }
            }
        }
        return fail(virudi::failureText(failure, nameOf(outputs[outputOf[current()]])) +
                    (where.empty() ? "" : "; ") + where);
    }
    if (!o.quiet) {
        const char* how = o.encoding == virudi::Encoding::automatic ? " (detected)" : " (as told)";
        if (asText) {
            std::cerr << "Keys compared as text:";
            for (std::size_t i = 0; i < names.size(); ++i) {
                std::cerr << (i > 0 ? ", " : " ") << inQuotes(names[i]) << ' '
                          << virudi::encodingName(bases[i].encoding);
            }
            std::cerr << how << ".\n";
        } else {
            virudi::Encoding e = virudi::Encoding::cp1251;
            for (const virudi::RunBase& base : bases) {
                e = base.encoding == virudi::Encoding::utf8 ? base.encoding : e;
            }
            std::cerr << "Keys compared as " << virudi::encodingName(e) << how << ".\n";
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            for (const std::string& note :
                 {virudi::invalidBytesText(bases[i].strayBytes),
                  bases[i].ctrlZAt ? virudi::ctrlZText(*bases[i].ctrlZAt, sizes[i])
                                   : std::string()}) {
                if (!note.empty()) {
                    std::cerr << (several ? inQuotes(names[i]) + ": " : std::string()) << note
                              << ".\n";
                }
            }
        }
        std::cerr << virudi::statusText() << '\n';
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    virudi::prepareProcess();
    // Parsed from UTF-8 on every system (on Windows the arguments come from the wide ones).
    std::vector<std::string> arguments = virudi::programArguments(argc, argv);
    std::vector<char*> args;
    for (std::string& a : arguments) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    argc = static_cast<int>(arguments.size());
    argv = args.data();

    CLI::App app{
        "Removes duplicate records from a base: one record per line, the key is the text up "
        "to and including the first '|', compared case-insensitively (Windows-1251, or "
        "UTF-8 with Unicode case folding). The first line with each key is kept, in input "
        "order.",
        kProgram};
    // Options start with - or -- on every system: on Windows a BASE may start with '/'.
    app.allow_windows_style_options(false);
    Options options;
    describeOptions(app, options);
    if (argc < 2) {  // no arguments at all
        return usageError("no BASE given");
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {  // --help, --version
            return app.exit(e);
        }
        // An unknown option says more than the BASE it may have taken the place of.
        if (const auto unknown = unknownOption(app, argc, argv)) {
            return usageError(*unknown);
        }
        const std::string what = e.what();
        if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr &&
            what.find("At Most 1 required") != std::string::npos) {  // -o a -o b
            return usageError(what.substr(0, what.find(':')) + " is given more than once");
        }
        return usageError(what);
    }
    for (const auto& [name, value] :
         {std::pair{"--output", &options.outputPath}, std::pair{"--removed", &options.removedPath},
          std::pair{"--why", &options.whyPath}}) {
        if (app.count(name) > 0 && value->empty()) {
            return usageError(std::string("the file name of ") + name + " is empty");
        }
    }
    for (const auto& [name, values] :
         {std::pair{"BASE", &options.bases}, std::pair{"--known", &options.known}}) {
        if (std::find(values->begin(), values->end(), "") != values->end()) {
            return usageError(std::string("the file name of ") + name + " is empty");
        }
    }
    virudi::stopOnRequest();
    return run(options);
}
