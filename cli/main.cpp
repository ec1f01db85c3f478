// virudi-dedup: writes the de-duplicated base beside BASE as BASE.out.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstring>
#include <iostream>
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
    std::string base;
    std::string outputPath;
    std::string removedPath;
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
    app.add_option("BASE", o.base, "the base to de-duplicate; - reads standard input")
        ->required()
        ->type_name("");
    app.add_option("-o,--output", o.outputPath,
                   "write the new base to FILE instead of BASE.out; - is standard output")
        ->type_name("FILE");
    app.add_option("-r,--removed", o.removedPath,
                   "also write the removed lines to FILE, one per line; - is standard output")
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
           "valid UTF-8 there means UTF-8, anything else (or no such byte) Windows-1251")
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
                 "read the base and print the encoding and the counts as a run would, and check "
                 "the outputs (BASE.out or -o, and -r) as a run would, but write nothing: no "
                 "output is created or changed");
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
bool showProgress(const Options& o) {
    if (o.progress) {
        return *o.progress;
    }
    if (o.quiet || !virudi::File::standardError().isTerminal()) {
        return false;
    }
    const bool toStdout = o.outputPath == kStdio || o.removedPath == kStdio;
    return !(toStdout && virudi::File::standardOutput().isTerminal());
}

// Runs the build as the options say; returns the exit status.
int run(Options o) {
    const bool fromStdin = o.base == kStdio;
    if (o.outputPath.empty()) {
        o.outputPath = fromStdin ? kStdio : virudi::outputBasePath(o.base);
    }
    if (o.outputPath == kStdio && o.removedPath == kStdio) {
        return usageError("the new base and the removed lines cannot both go to standard output");
    }
    if (o.outputPath == o.removedPath) {
        return usageError("the new base and the removed lines cannot go to the same file");
    }
    const auto stdoutEnd = [](const std::string& path) { return path == kStdio; };
    if ((stdoutEnd(o.outputPath) || stdoutEnd(o.removedPath)) &&
        virudi::standardOutputWasClosed()) {
        return fail(virudi::EInOutError::describe("write", "standard output", "it is closed"));
    }
    const std::string outputName = stdoutEnd(o.outputPath) ? "standard output" : o.outputPath;
    std::optional<virudi::OutFile> outputFile;
    std::optional<virudi::OutFile> removedFile;
    bool emptied = false;
    // Outputs made by this run and given up before the build are removed again; existing ones
    // are left as they were.
    const auto discardOutputs = [&] {
        for (auto* file : {&outputFile, &removedFile}) {
            if (*file) {
                (*file)->discard();
                file->reset();
            }
        }
    };
    try {
        // The input is opened first: if it cannot be, no output has been touched. Standard
        // input that is a regular file is the input file as much as a named one is.
        virudi::LineReader input(fromStdin ? virudi::File::standardInput()
                                           : virudi::File::openRead(o.base));
        virudi::readBaseAs(input, o.encoding);
        const std::optional<virudi::FileId> inputId = input.file().id();
        const std::optional<virudi::FileId> stdoutId =
            stdoutEnd(o.outputPath) || stdoutEnd(o.removedPath)
                ? virudi::File::standardOutput().id()
                : std::nullopt;
        // Standard output that is the input (`>> BASE`) would be read while it is written.
        if (stdoutId && stdoutId == inputId) {
            return fail(
                virudi::EInOutError::describe("write", "standard output", "it is the input file"));
        }
        // Both outputs are opened and checked, against the input and against each other by
        // what file they are (not by how they are spelt), before either is emptied.
        const auto open = [&](std::optional<virudi::OutFile>& file, const std::string& path,
                              const std::optional<virudi::FileId>& other) {
            if (stdoutEnd(path)) {
                if (stdoutId && other && stdoutId == other) {  // `-o x -r - > x`
                    return false;
                }
                file.emplace(virudi::File::standardOutput());
                return true;
            }
            const std::optional<virudi::FileId> id = virudi::fileIdOf(path);
            if (id && other && id == other) {
                return false;
            }
            file.emplace(path, inputId, input.file().permissionsForCopies(), false);
            return true;
        };
        const bool apart =
            open(outputFile, o.outputPath, stdoutEnd(o.removedPath) ? stdoutId : std::nullopt) &&
            (o.removedPath.empty() ||
             open(removedFile, o.removedPath,
                  stdoutEnd(o.outputPath) ? stdoutId : outputFile->file().id()));
        if (!apart) {
            discardOutputs();
            return usageError("the new base and the removed lines cannot go to the same file");
        }
        if (o.dryRun) {
            // Checked as a run checks them, then given up untouched: the build runs with its
            // lines counted and dropped.
            discardOutputs();
            outputFile.emplace(virudi::OutFile::Discarding{});
        } else {
            outputFile->empty();
            if (removedFile) {
                removedFile->empty();
            }
        }
        emptied = true;
        RemovedToFile removed(removedFile ? &*removedFile : nullptr);
        // The progress line ends (and is erased) before anything else goes to standard error.
        virudi::BuildProgress progress;
        std::optional<virudi_cli::ProgressLine> progressLine;
        if (showProgress(o)) {
            progressLine.emplace(progress, virudi::File::standardError());
        }
        virudi::BuildSettings settings;
        settings.progress = progressLine ? &progress : nullptr;  // published only when shown
        virudi::buildNewBase(input, *outputFile, removed, settings);
        progressLine.reset();
        if (removedFile) {
            removedFile->close();
        }
        if (stdoutEnd(o.outputPath) || stdoutEnd(o.removedPath)) {
            // Everything is written; a late error of the device still shows at close.
            virudi::closeStandardOutput();
        }
    } catch (const virudi::Interrupted& stop) {
        if (!emptied) {  // stopped while the base was opened or read: nothing was written
            discardOutputs();
            std::cerr << kProgram << ": " << stop.what() << " before anything was written\n";
            return 128 + stop.signal();
        }
        if (removedFile) {
            removedFile->abandon();  // the removed lines listed so far, whole
        }
        std::cerr << kProgram << ": " << stop.what() << " after " << stop.linesHandled
                  << " lines: " << virudi::stoppedOutputText(outputName, stop.outputLines) << '\n';
        return 128 + stop.signal();
    } catch (const std::exception&) {
        const std::exception_ptr failure = std::current_exception();
        if (!emptied) {  // refused before anything was written: as if never opened
            discardOutputs();
        }
        const std::string where = virudi::outputsEndText();
        return fail(virudi::failureText(failure, outputName) + (where.empty() ? "" : "; ") + where);
    }
    if (!o.quiet) {
        std::cerr << "Keys compared as " << virudi::encodingName(virudi::baseEncoding)
                  << (o.encoding == virudi::Encoding::automatic ? " (detected)" : " (as told)")
                  << ".\n";
        for (const std::string& note :
             {virudi::invalidBytesText(virudi::invalidUtf8Bytes), virudi::ctrlZText()}) {
            if (!note.empty()) {
                std::cerr << note << ".\n";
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
         {std::pair{"BASE", &options.base}, std::pair{"--output", &options.outputPath},
          std::pair{"--removed", &options.removedPath}}) {
        if (app.count(name) > 0 && value->empty()) {
            return usageError(std::string("the file name of ") + name + " is empty");
        }
    }
    virudi::stopOnRequest();
    return run(options);
}
