#include "removedLinesSave.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QSaveFile>
#include <cerrno>
#include <limits>
#include <optional>
#include <stdexcept>

#include "decodedLine.h"
#include "ioError.h"
#include "newBase.h"
#include "osFile.h"
#include "platform.h"
#include "removedLineWhy.h"

namespace virudi::ui {

QString linesText(const RemovedLineStore& store, std::size_t first, std::size_t last) {
    QString text;
    for (std::size_t i = first; i <= last; ++i) {
        if (i != first) {
            text += u'\n';
        }
        const std::string_view bytes = store.line(i);
        text += decodedLine(bytes, store.readOf(i).of(bytes),
                            std::numeric_limits<qsizetype>::max() / 8);
    }
    return text;
}

void copyLines(const RemovedLineStore& store, std::size_t first, std::size_t last) {
    auto* mime = new QMimeData;
    mime->setText(linesText(store, first, last));
    QGuiApplication::clipboard()->setMimeData(mime);
}

void copyWhyRows(const RemovedLineStore& store, std::size_t first, std::size_t last) {
    std::string rows;
    appendWhyRows(rows, store, first, last, "\n");
    QGuiApplication::clipboard()->setText(QString::fromStdString(rows));
}

namespace {

// Refuses, as virudi-dedup refuses a -r or -w file that is one of its bases or their new
// bases, a file that is a base of a run in the list or the new base of one, by what file it
// is (a link, another name), during a build and after it.
void refuseTheRunsFiles(const RemovedLineStore& store, const std::string& name,
                        const FileId& target, const std::string& what) {
    for (std::size_t k = 0; k < store.runs(); ++k) {
        for (const RemovedLineStore::RunFile& base : store.runFiles(k)) {
            const std::optional<FileId> id =
                base.stamp ? std::optional<FileId>(base.stamp->id) : fileIdOf(base.path);
            if (id == target || fileIdOf(base.path) == target) {
                throw EInOutError("create", name, EINVAL, "it is the input file");
            }
            if (!base.known && fileIdOf(outputBasePath(base.path)) == target) {
                throw std::invalid_argument("the new base and " + what +
                                            " cannot go to the same file");
            }
        }
    }
}

}  // namespace

bool saveChecked(const RemovedLineStore& store, const QString& path, const std::string& what,
                 const BusyFiles& busy, const std::function<bool(const WriteBytes&)>& produce,
                 QString& error) {
    const std::string name = path.toStdString();  // the core takes UTF-8 paths
    const std::optional<FileId> target = fileIdOf(name);
    File held;  // the file replaced, locked until it has been
    try {
        if (target && busy) {
            for (const std::string& file : busy()) {
                if (fileIdOf(file) == target) {
                    throw EInOutError("create", name, EBUSY, "it is in use by another program");
                }
            }
        }
        if (target) {
            refuseTheRunsFiles(store, name, *target, what);
        }
        // Opened as an output is, and locked while the list replaces it: a file that another
        // run holds (its base, its output) is refused, whatever its name.
        bool created = false;
        held = File::openWrite(name, std::nullopt, 0666, &created);
        if (created) {
            held = File();
            removeFile(name);
        }
    } catch (const EInOutError& e) {
        error = QString::fromStdString(e.what());
        return false;
    } catch (const std::invalid_argument& e) {  // refused in the words of a usage error
        error = QString::fromStdString(e.what());
        return false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        error = QCoreApplication::translate("virudi", "cannot write '%1': %2")
                    .arg(path, file.errorString());
        return false;
    }
    const WriteBytes write = [&](std::string_view bytes) {
        if (file.write(bytes.data(), static_cast<qint64>(bytes.size())) ==
            static_cast<qint64>(bytes.size())) {
            return true;
        }
        error = QCoreApplication::translate("virudi", "cannot write '%1': %2")
                    .arg(path, file.errorString());
        return false;
    };
    try {
        if (!produce(write)) {
            file.cancelWriting();
            return false;
        }
    } catch (const EInOutError& e) {
        error = QString::fromStdString(e.what());
        file.cancelWriting();
        return false;
    }
#ifdef _WIN32
    // Windows replaces no file that is open without delete sharing, this program's own hold
    // included: the hold ends just before the new file takes the old one's place.
    held = File();
#endif
    if (!file.commit()) {
        error = QCoreApplication::translate("virudi", "cannot write '%1': %2")
                    .arg(path, file.errorString());
        return false;
    }
    return true;
}

bool saveLines(const RemovedLineStore& store, std::size_t rows, const QString& path, bool why,
               const BusyFiles& busy, QString& error) {
    return saveChecked(
        store, path, why ? "the --why rows" : "the removed lines", busy,
        [&](const WriteBytes& write) {
            if (!why) {  // the lines as the list's file holds them, as virudi-dedup -r writes them
                return store.copyLines(rows, write);
            }
            // A few rows at a time, so that a long list never needs a second copy in memory.
            std::string block;
            for (std::size_t i = 0; i < rows; ++i) {
                appendWhyRows(block, store, i, i, "\r\n");
                if (block.size() >= (std::size_t{1} << 20) || i + 1 == rows) {
                    if (!write(block)) {
                        return false;
                    }
                    block.clear();
                }
            }
            return true;
        },
        error);
}

void saveLinesAs(QWidget* parent, const RemovedLineStore& store, std::size_t rows, bool why,
                 const BusyFiles& busy) {
    // The system's own dialog where it has one, offering a name beside the base and a type.
    QFileDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("saveDialog"));
    dialog.setWindowTitle(why ? QCoreApplication::translate("virudi", "Save why rows as")
                              : QCoreApplication::translate("virudi", "Save list as"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters({why ? QCoreApplication::translate("virudi", "Tab-separated (*.tsv)")
                               : QCoreApplication::translate("virudi", "Text (*.txt)"),
                           QCoreApplication::translate("virudi", "All files (*)")});
    dialog.setDefaultSuffix(why ? QStringLiteral("tsv") : QStringLiteral("txt"));
    if (const std::string suggested = suggestedSaveName(store, rows, why); !suggested.empty()) {
        const QFileInfo info(QString::fromStdString(suggested));
        dialog.setDirectory(info.absolutePath());
        dialog.selectFile(info.fileName());
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return;
    }
    // In the system's spelling: an error names it as the user would.
    const QString path = QDir::toNativeSeparators(dialog.selectedFiles().constFirst());
    QString error;
    if (!saveLines(store, rows, path, why, busy, error)) {
        showMessage(parent, QCoreApplication::translate("virudi", "Error."), QString(), error);
    }
}

}  // namespace virudi::ui
