// virudi-dedup: writes the de-duplicated base beside BASE as BASE.out.
#include <CLI/CLI.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <new>
#include <optional>
#include <string>

#include "newBase.h"
#include "outFile.h"
#include "virudiVersion.h"

namespace {

constexpr const char* kProgram = "virudi-dedup";
constexpr const char* kStdio = "-";

struct Options {
    std::string base;
    std::string outputPath;
    std::string removedPath;
    bool quiet = false;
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

// A base must be an existing file that is not a directory; otherwise nothing is created.
std::optional<std::string> baseProblem(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return virudi::EInOutError::describe("open", path, std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) {
        return virudi::EInOutError::describe("open", path, std::strerror(EISDIR));
    }
    return std::nullopt;
}

void describeOptions(CLI::App& app, Options& o) {
    app.set_version_flag("--version", VIRUDI_VERSION);
    app.add_option("BASE", o.base, "the base to de-duplicate; - reads standard input")->required();
    app.add_option("-o,--output", o.outputPath,
                   "write the new base to FILE instead of BASE.out; - is standard output")
        ->type_name("FILE");
    app.add_option("-r,--removed", o.removedPath,
                   "also write the removed lines to FILE, one per line; - is standard output")
        ->type_name("FILE");
    app.add_flag("-q,--quiet", o.quiet, "do not print the counts at the end");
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
    if (!fromStdin) {
        if (auto problem = baseProblem(o.base)) {
            return fail(*problem);
        }
    }
    const auto stdoutEnd = [](const std::string& path) { return path == kStdio; };
    const std::string outputName = stdoutEnd(o.outputPath) ? "standard output" : o.outputPath;
    try {
        std::optional<virudi::OutFile> removedFile;
        if (stdoutEnd(o.removedPath)) {
            removedFile.emplace(virudi::File::borrow(STDOUT_FILENO, "standard output"));
        } else if (!o.removedPath.empty()) {
            removedFile.emplace(o.removedPath, fromStdin ? std::nullopt : virudi::fileIdOf(o.base));
        }
        RemovedToFile removed(removedFile ? &*removedFile : nullptr);
        const virudi::BaseEnd input = fromStdin
                                          ? virudi::BaseEnd::stream(STDIN_FILENO, "standard input")
                                          : virudi::BaseEnd::path(o.base);
        const virudi::BaseEnd output = stdoutEnd(o.outputPath)
                                           ? virudi::BaseEnd::stream(STDOUT_FILENO, outputName)
                                           : virudi::BaseEnd::path(o.outputPath);
        virudi::buildNewBase(input, output, removed);
        if (removedFile) {
            removedFile->close();
        }
        if (stdoutEnd(o.outputPath) || stdoutEnd(o.removedPath)) {
            // Everything is written; a late error of the device still shows at close.
            if (::close(STDOUT_FILENO) != 0 && errno != EINTR) {
                throw virudi::EInOutError("write", "standard output", errno);
            }
        }
    } catch (const virudi::EInOutError& e) {
        return fail(e.what());
    } catch (const std::bad_alloc&) {
        return fail(virudi::EInOutError::describe("build", outputName, std::strerror(ENOMEM)));
    } catch (const std::exception& e) {
        return fail(virudi::EInOutError::describe("build", outputName, e.what()));
    }
    if (!o.quiet) {
        std::cerr << virudi::statusText() << '\n';
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A write past the file-size limit then fails with an error instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);

    CLI::App app{
        "Removes duplicate records from a base: one record per line, the key is the text up "
        "to and including the first '|', compared case-insensitively (Windows-1251). The "
        "first line with each key is kept, in input order.",
        kProgram};
    Options options;
    describeOptions(app, options);
    if (argc < 2) {  // no arguments at all: say how to use it
        std::cout << app.help();
        return 2;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }
    return run(options);
}
