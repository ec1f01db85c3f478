// virudi-dedup: writes each de-duplicated base beside BASE as BASE.out.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "language.h"
#include "newBase.h"
#include "progressLine.h"
#include "run.h"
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
    std::string countsPath;
    std::string similarPath;
    unsigned distance = 0;
    virudi::Encoding encoding = virudi::Encoding::automatic;
    bool loose = false;
    char separator = virudi::kDefaultSeparator;
    bool keepLast = false;
    bool quiet = false;
    bool dryRun = false;
    bool check = false;
    std::optional<std::uint64_t> memory;
    unsigned threads = 0;
    std::string tempFolder;
    // --progress or --no-progress; otherwise shown on a terminal unless --quiet.
    std::optional<bool> progress;
};

int fail(const std::string& message) {
    std::cerr << kProgram << ": " << message << '\n';
    return 1;
}

int usageError(const std::string& message) {
    std::cerr << virudi::usageErrorText(kProgram, message);
    return 2;
}

// The bases and the files a run writes.
void describeFiles(CLI::App& app, Options& o) {
    app.add_option(
           "BASE", o.bases,
           virudi::msg("the bases to de-duplicate, in order: keys are shared across them, and only "
                       "the run's first line is kept unlooked-up; - reads standard input"))
        ->required()
        ->type_name("");
    app.add_option(
           "-o,--output", o.outputPath,
           virudi::msg("write the new base to FILE instead of BASE.out (with several bases, all "
                       "their kept lines in order: a merged base, in UTF-8 when they differ in "
                       "encoding); - is standard output"))
        ->type_name("FILE");
    app.add_option(
           "-r,--removed", o.removedPath,
           virudi::msg("also write the removed lines to FILE, one per line; - is standard output"))
        ->type_name("FILE");
    app.add_option(
           "-k,--known", o.known,
           virudi::msg("a base whose keys count as present before the first BASE (repeatable): "
                       "nothing is written for it, and none of its lines is kept or removed"))
        ->type_name("FILE")
        ->allow_extra_args(false)
        ->take_all();
    app.add_option(
           "-w,--why", o.whyPath,
           virudi::msg("write to FILE, for each removed line, where it was and the kept line with "
                       "its key: FILE<TAB>LINE<TAB>KEPT_FILE<TAB>KEPT_LINE, files named as given "
                       "(in UTF-8, whatever the bases' encoding), lines counted from 1; - is "
                       "standard output"))
        ->type_name("FILE");
    app.add_option(
           "-c,--counts", o.countsPath,
           virudi::msg("write to FILE, for each kept line in output order, the number of lines of "
                       "the run with its key (known bases not counted), a TAB and the line; - is "
                       "standard output. Each base is then read twice, and its keys must fit in "
                       "--memory"))
        ->type_name("FILE");
    app.add_option(
           "--similar", o.similarPath,
           virudi::msg(
               "write to FILE, for each kept line whose key is a typo away from the key of "
               "an earlier kept line (or of a --known base), the nearest such line: "
               "FILE<TAB>LINE<TAB>NEAR_FILE<TAB>NEAR_LINE<TAB>DISTANCE, in input order. "
               "Distance counts characters of the keys as they compare (case folded, "
               "--loose when given), each inserted, deleted or replaced one 1; keys under 8 "
               "characters are not compared, those under 20 within 1, longer ones within 2 "
               "(see --distance). The outputs stay as without it; - is standard output"))
        ->type_name("FILE");
    app.add_option_function<std::string>(
           "--distance",
           [&o](const std::string& text) {
               const std::string error = virudi::distanceError(text);
               if (!error.empty()) {
                   throw CLI::ValidationError("--distance", error);
               }
               o.distance = static_cast<unsigned>(text[0] - '0');
           },
           virudi::msg(
               "with --similar: keys from 4 characters on within N edits (1, 2 or 3) of an earlier "
               "one, instead of the bound by length"))
        ->type_name("N");
}

// How keys are compared, and which line of each is kept.
void describeKeys(CLI::App& app, Options& o) {
    app.add_option_function<std::string>(
           "-e,--encoding",
           [&o](const std::string& name) {
               const auto encoding = virudi::encodingNamed(name);
               if (!encoding) {
                   throw CLI::ValidationError(
                       "--encoding",
                       virudi::fill(virudi::msg("unknown encoding '%1' (auto, cp1251 or utf-8)"),
                                    {name}));
               }
               o.encoding = *encoding;
           },
           virudi::msg(
               "how keys compare: auto (the default), cp1251 (also windows-1251) or utf-8 (also "
               "utf8). auto refuses UTF-16 and UTF-32 text, takes a UTF-8 byte-order mark for "
               "UTF-8, and otherwise looks at the 64 KiB of text from the first byte >= 0x80: "
               "valid UTF-8 there means UTF-8, anything else (or no such byte) Windows-1251. "
               "With several bases auto decides for each; when they differ, their keys "
               "compare as text, Windows-1251 ones folded as the same letters in UTF-8 are"))
        ->type_name("NAME");
    app.add_flag(
        "-l,--loose", o.loose,
        virudi::msg("compare keys loosely, for questions typed twice: after case folding, the "
                    "Cyrillic yo is taken as ye, every run of characters that are not letters, "
                    "marks or digits counts as one space, and none counts at the key's start or "
                    "before its |. So 'Who wrote \"War and Peace\"?|' and 'who wrote  war and "
                    "peace|' are one key, '2+2|' and '22|' are not, and keys of punctuation alone "
                    "are all one key. The lines written are the lines read"));
    app.add_option_function<std::string>(
           "-t,--separator",
           [&o](const std::string& text) {
               const auto separator = virudi::parseSeparator(text);
               if (!separator) {
                   throw CLI::ValidationError("--separator", virudi::separatorError(text));
               }
               o.separator = *separator;
           },
           virudi::msg(
               "the character keys end with instead of | (the key is the text up to and including "
               "the first of it): one ASCII character that is not a letter or a digit, or tab "
               "(also \\t) for a TAB-separated export"))
        ->type_name("CHAR");
    app.add_option_function<std::string>(
           "--keep",
           [&o](const std::string& which) {
               if (which != "first" && which != "last") {
                   throw CLI::ValidationError(
                       "--keep",
                       virudi::fill(virudi::msg("keep 'first' or 'last', not '%1'"), {which}));
               }
               o.keepLast = which == "last";
           },
           virudi::msg(
               "which line of each key is kept: first (the default) or last, at its own place, "
               "the kept lines in input order. With last, each base is read twice, and its keys "
               "must fit in --memory"))
        ->type_name("first|last");
}

// The memory, what is printed, and whether anything is written.
void describeRun(CLI::App& app, Options& o) {
    app.add_option_function<std::string>(
           "-m,--memory",
           [&o](const std::string& text) {
               o.memory = virudi::parseMemorySize(text);
               if (!o.memory) {
                   throw CLI::ValidationError("--memory", virudi::memorySizeError(text));
               }
           },
           virudi::msg(
               "the memory the keys may take (512M, 2G, ...; by default three quarters of what the "
               "system has available; at most 12G, the most one key table can name). Past it the "
               "keys go to partition files in the temporary folder and each base is read a second "
               "time from there on, with the same outputs; standard input is copied as it is read"))
        ->type_name("SIZE");
    app.add_option("--temp", o.tempFolder,
#ifdef _WIN32
                   virudi::msg("where those files go (by default the user's temporary folder, as "
                               "TMP or TEMP name it); they are removed however the run ends"))
#else
                   virudi::msg("where those files go (by default TMPDIR, or /tmp); they are "
                               "removed however the run ends"))
#endif
        ->type_name("DIR");
    app.add_option_function<std::string>(
           "-j,--threads",
           [&o](const std::string& text) {
               const std::optional<unsigned> threads = virudi::threadsNamed(text);
               if (!threads) {
                   throw CLI::ValidationError(
                       "--threads",
                       virudi::fill(virudi::msg("'%1' is not a number of threads from 1 to %2"),
                                    {text, std::to_string(virudi::kThreadsAtMost)}));
               }
               o.threads = *threads;
           },
           virudi::msg(
               "the threads a run takes (1 to 64; by default VIRUDI_THREADS, or the processors it "
               "may run on, at most 16, and those only for bases of 16 MiB or more in all). From "
               "5, bases that are files are read on one thread, their lines split, folded and "
               "looked up on N - 2 - N/4 others, each with a share of the keys, and written on one "
               "more; 2 to 4 take two threads, 1 one. The outputs are the same whatever N is"))
        ->type_name("N");
    app.add_flag(
        "-q,--quiet", o.quiet,
        virudi::msg("do not print the encoding of the keys and the counts at the end, nor the "
                    "progress line unless --progress asks for it"));
    app.add_flag_callback(
           "--progress", [&o] { o.progress = true; },
           virudi::msg("show a progress line on standard error even when it is not a terminal"))
        ->trigger_on_parse();  // in the order given, so that the last one counts
    app.add_flag_callback(
           "--no-progress", [&o] { o.progress = false; },
           virudi::msg(
               "never show the progress line (the last of the two given counts; by default, when "
               "standard error is a terminal, it shows from one second on: how far through the "
               "file, the rate and the time left, or for standard input the bytes and lines read "
               "so far)"))
        ->trigger_on_parse();
    app.add_flag(
        "-n,--dry-run", o.dryRun,
        virudi::msg("read the bases and print the encoding and the counts as a run would, and "
                    "check the outputs (BASE.out or -o, -r and -w) as a run would, but write "
                    "nothing: no output is created or changed"));
    app.add_flag(
        "--check", o.check,
        virudi::msg("only check that no line would be removed: write no new base, exit with 0 when "
                    "none would be, 1 when some would (naming the first and the line whose key it "
                    "has, unless --quiet), 2 on an error. It stops at the first such line unless "
                    "-r, -w or -c asks for them all"));
}

void describeOptions(CLI::App& app, Options& o) {
    app.get_formatter()->label("REQUIRED", "");  // BASE is the one argument, and it says so
    app.get_formatter()->label("Positionals", virudi::msg("Arguments"));
    app.get_formatter()->label("Usage", virudi::msg("Usage"));
    app.get_formatter()->label("OPTIONS", virudi::msg("OPTIONS"));
    app.option_defaults()->group(virudi::msg("Options"));
    app.set_help_flag("-h,--help", virudi::msg("print this help and exit"));
    app.set_version_flag("--version", "virudi-dedup " VIRUDI_VERSION "\n" VIRUDI_ABOUT_TEXT,
                         virudi::msg("print the version and the licence, and exit"));
    describeFiles(app, o);
    describeKeys(app, o);
    describeRun(app, o);
}

// What the parser would get wrong before "--": a flag with a value (`--dry-run=0` would turn it
// off, `--dry-run=maybe` say no more than that it cannot convert), and a size that begins
// with '-' (`-m -1`, which it would take for an option).
std::optional<std::string> flagOrSizeEdge(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") {
            break;
        }
        for (const char* flag :
             {"--loose", "--quiet", "--dry-run", "--check", "--progress", "--no-progress"}) {
            if (arg.starts_with(std::string(flag) + "=")) {
                return virudi::fill(virudi::msg("%1 takes no value"), {flag});
            }
        }
        if ((arg == "-m" || arg == "--memory") && i + 1 < argc && argv[i + 1][0] == '-' &&
            argv[i + 1][1] != '\0' && argv[i + 1][1] != '-') {
            return "--memory: " + virudi::memorySizeError(argv[i + 1]);
        }
    }
    return std::nullopt;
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
            return virudi::unknownOptionText(name);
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

// Runs the build as the options say, and prints its report; returns the exit status.
int run(const Options& o) {
    virudi::RunRequest request;
    request.bases = o.bases;
    request.known = o.known;
    request.output = o.outputPath;
    request.removed = o.removedPath;
    request.why = o.whyPath;
    request.counts = o.countsPath;
    request.similar = o.similarPath;
    request.distance = o.distance;
    request.encoding = o.encoding;
    request.loose = o.loose;
    request.separator = o.separator;
    request.keepLast = o.keepLast;
    request.dryRun = o.dryRun;
    request.check = o.check;
    request.memory = o.memory;
    request.threads = o.threads;
    request.tempFolder = o.tempFolder;
    bool toStdout = o.removedPath == kStdio || o.whyPath == kStdio || o.countsPath == kStdio ||
                    o.similarPath == kStdio;
    for (std::size_t i = 0; i < o.bases.size(); ++i) {
        toStdout = toStdout || virudi::outputPathOf(request, i) == kStdio;
    }
    // The progress line ends (and is erased) before anything else goes to standard error.
    virudi::BuildProgress progress;
    std::optional<virudi_cli::ProgressLine> progressLine;
    if (showProgress(o, toStdout)) {
        progressLine.emplace(progress, virudi::File::standardError());
    }
    virudi::BuildSettings settings;
    settings.progress = progressLine ? &progress : nullptr;  // published only when shown
    const virudi::RunReport report = virudi::runBases(request, settings);
    progressLine.reset();
    switch (report.end) {
        case virudi::RunReport::End::refused:
            return usageError(report.error);
        case virudi::RunReport::End::failed:
            fail(virudi::failedText(report));
            return o.check ? 2 : 1;  // a check's 1 says a line would be removed
        case virudi::RunReport::End::stopped:
            if (virudi::silentStop(report)) {
                // Nothing to say.
            } else if (!virudi::anythingWritten(report)) {
                // TRANSLATORS: %1 what stopped the run ("interrupted (Ctrl-C)").
                std::cerr << kProgram << ": "
                          << virudi::fill(virudi::msg("%1 before anything was written"),
                                          {report.error})
                          << '\n';
            } else {
                // TRANSLATORS: %1 what stopped the run, %2 the lines handled, %3 what the
                // outputs hold.
                std::cerr << kProgram << ": "
                          << virudi::fill(virudi::msgN("%1 after %2 line: %3",
                                                       "%1 after %2 lines: %3", report.handled),
                                          {report.error, virudi::countText(report.handled),
                                           virudi::stoppedText(report)})
                          << '\n';
            }
            return 128 + report.signal;
        case virudi::RunReport::End::done:
            break;
    }
    if (o.check) {
        const bool found = report.firstRemoval.found;
        if (found && !o.quiet) {
            std::cerr << virudi::firstRemovalText(report) << '\n';
        }
        return found ? 1 : 0;
    }
    if (!o.quiet) {
        std::cerr << virudi::keysText(report) << '\n';
        for (const std::string& note : virudi::notesText(report)) {
            std::cerr << note << '\n';
        }
        if (!o.similarPath.empty() && report.similarError.empty()) {
            std::cerr << virudi::similarText(report) << '\n';
        }
        std::cerr << virudi::statusText() << '\n';
    }
    return report.similarError.empty() ? 0 : fail(report.similarError);
}

}  // namespace

int main(int argc, char** argv) {
    virudi::prepareProcess();
    virudi::chooseLanguage();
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
        virudi::msg("Removes duplicate records from a base: one record per line, the key is the "
                    "text up to and including the first '|', compared case-insensitively "
                    "(Windows-1251, or UTF-8 with Unicode case folding). The first line with each "
                    "key is kept, in input order."),
        kProgram};
    // Options start with - or -- on every system: on Windows a BASE may start with '/'.
    app.allow_windows_style_options(false);
    Options options;
    describeOptions(app, options);
    if (argc < 2) {  // no arguments at all
        return usageError(virudi::msg("no BASE given"));
    }
#ifdef _WIN32
    // The help as Windows programs give it: no file name holds a '?'.
    if (argc == 2 && std::string_view(argv[1]) == "/?") {
        arguments[1] = "--help";
        args[1] = arguments[1].data();
    }
#endif
    if (const auto edge = flagOrSizeEdge(argc, argv)) {
        return usageError(*edge);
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
        // The parser's own words for what it finds, in the program's words where they are
        // ones a user meets: an option given twice, an option without its value, no BASE.
        const std::string what = e.what();
        const std::string option = what.substr(0, what.find(':'));
        if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr &&
            what.find("At Most 1 required") != std::string::npos) {  // -o a -o b
            return usageError(virudi::fill(virudi::msg("%1 is given more than once"), {option}));
        }
        if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr &&
            what.find(" missing") != std::string::npos) {  // -o at the end
            return usageError(virudi::fill(virudi::msg("%1 needs a value"), {option}));
        }
        if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr &&
            what.find("BASE") != std::string::npos) {  // options alone
            return usageError(virudi::msg("no BASE given"));
        }
        return usageError(what);
    }
    for (const auto& [name, value] :
         {std::pair{"--output", &options.outputPath}, std::pair{"--removed", &options.removedPath},
          std::pair{"--why", &options.whyPath}, std::pair{"--counts", &options.countsPath},
          std::pair{"--similar", &options.similarPath}}) {
        if (app.count(name) > 0 && value->empty()) {
            return usageError(virudi::fill(virudi::msg("the file name of %1 is empty"), {name}));
        }
    }
    // A flag given twice is a usage error, as any option is (--progress and --no-progress
    // excepted: the last of them counts).
    for (const char* flag : {"--loose", "--quiet", "--dry-run", "--check"}) {
        if (app.count(flag) > 1) {
            return usageError(virudi::fill(virudi::msg("%1 is given more than once"), {flag}));
        }
    }
    if (app.count("--distance") > 0 && options.similarPath.empty()) {
        return usageError(virudi::msg("--distance is given without --similar"));
    }
    if (app.count("--temp") > 0 && options.tempFolder.empty()) {
        return usageError(virudi::msg("the folder of --temp is empty"));
    }
    for (const auto& [name, values] :
         {std::pair{"BASE", &options.bases}, std::pair{"--known", &options.known}}) {
        if (std::find(values->begin(), values->end(), "") != values->end()) {
            return usageError(virudi::fill(virudi::msg("the file name of %1 is empty"), {name}));
        }
    }
    virudi::stopOnRequest();
    return run(options);
}
