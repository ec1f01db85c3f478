// virudi-dedup: writes the de-duplicated base beside BASE as BASE.out.
#include <CLI/CLI.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <optional>
#include <string>

#include "newBase.h"

namespace {

constexpr const char* kProgram = "virudi-dedup";
constexpr const char* kStdio = "-";

// Removed lines written as a base of their own: each line plus CR LF.
class RemovedToFile final : public virudi::RemovedLines {
  public:
    explicit RemovedToFile(virudi::OutFile& file) : file_(file) {}
    void append(std::string_view line) override { file_.writeLine(line); }

  private:
    virudi::OutFile& file_;
};

class DiscardRemoved final : public virudi::RemovedLines {
  public:
    void append(std::string_view) override {}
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
        return "cannot open '" + path + "': " + std::strerror(errno);
    }
    if (S_ISDIR(st.st_mode)) {
        return "cannot open '" + path + "': " + std::strerror(EISDIR);
    }
    return std::nullopt;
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
    app.set_version_flag("--version", "1.0.0.1");
    std::string base;
    std::string outputPath;
    std::string removedPath;
    bool quiet = false;
    app.add_option("BASE", base, "the base to de-duplicate; - reads standard input")->required();
    app.add_option("-o,--output", outputPath,
                   "write the new base to FILE instead of BASE.out; - is standard output")
        ->type_name("FILE");
    app.add_option("-r,--removed", removedPath,
                   "also write the removed lines to FILE, one per line; - is standard output")
        ->type_name("FILE");
    app.add_flag("-q,--quiet", quiet, "do not print the counts at the end");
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

    const bool fromStdin = base == kStdio;
    if (outputPath.empty()) {
        outputPath = fromStdin ? kStdio : virudi::outputBasePath(base);
    }
    if (outputPath == kStdio && removedPath == kStdio) {
        return usageError("the new base and the removed lines cannot both go to standard output");
    }
    if (outputPath == removedPath) {
        return usageError("the new base and the removed lines cannot go to the same file");
    }
    const std::string outputName = outputPath == kStdio ? "standard output" : outputPath;
    if (!fromStdin) {
        if (auto problem = baseProblem(base)) {
            return fail(*problem);
        }
    }

    try {
        std::optional<virudi::OutFile> removedFile;
        if (removedPath == kStdio) {
            removedFile.emplace(STDOUT_FILENO, "standard output");
        } else if (!removedPath.empty()) {
            virudi::FileId baseId;
            const bool known = !fromStdin && virudi::fileIdOf(base, baseId);
            removedFile.emplace(removedPath, known ? &baseId : nullptr);
        }
        std::optional<RemovedToFile> toFile;
        if (removedFile) {
            toFile.emplace(*removedFile);
        }
        DiscardRemoved discard;
        virudi::RemovedLines& removed =
            toFile ? static_cast<virudi::RemovedLines&>(*toFile) : discard;

        const virudi::BaseEnd input = fromStdin
                                          ? virudi::BaseEnd::stream(STDIN_FILENO, "standard input")
                                          : virudi::BaseEnd::path(base);
        const virudi::BaseEnd output =
            outputPath == kStdio ? virudi::BaseEnd::stream(STDOUT_FILENO, "standard output")
                                 : virudi::BaseEnd::path(outputPath);
        virudi::buildNewBase(input, output, removed);
        if (removedFile) {
            removedFile->close();
        }
        if (outputPath == kStdio || removedPath == kStdio) {
            // Everything is written; a late error of the device still shows at close.
            if (::close(STDOUT_FILENO) != 0 && errno != EINTR) {
                return fail("cannot write 'standard output': " + std::string(std::strerror(errno)));
            }
        }
    } catch (const virudi::EInOutError& e) {
        return fail(e.what());
    } catch (const std::bad_alloc&) {
        return fail("cannot build '" + outputName + "': " + std::strerror(ENOMEM));
    } catch (const std::exception& e) {
        return fail("cannot build '" + outputName + "': " + e.what());
    }

    if (!quiet) {
        std::cerr << virudi::statusText() << '\n';
    }
    return 0;
}
