/*
 * Keeps the user's memory limit, temporary folder, key separator and find-similar choice in
 * QSettings, and runs the dialog that edits the first two. Each load or save opens its own
 * QSettings on the same place through one helper, and a default is stored as a missing entry. The
 * dialog writes nothing to the settings itself: it works on a copy, which accept() replaces once
 * both entries pass, and save() is a separate call on the result. moveEarlierSettings() has to run
 * before the first save, since it does nothing once the new place holds a key.
 */
#include "memoryDialog.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QVBoxLayout>

#include "osFile.h"
#include "run.h"

namespace virudi::ui {

namespace {

// Where the window keeps what its user chose (the registry on Windows, an INI file under the
// user's configuration folder elsewhere), under the maker's name as the installer's own key
// is: HKCU\Software\Devizud\Virudi, ~/.config/Devizud/Virudi.conf.
const QString kMaker = QStringLiteral("Devizud");
const QString kProgram = QStringLiteral("Virudi");
// Where versions before kept it, under the program's name twice.
const QString kEarlierPlace = QStringLiteral("Virudi");

// QSettings cannot be copied; returning the temporary directly works because C++17 builds it in
// the caller's variable.
QSettings userSettings() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, kMaker, kProgram);
}

// These names are the stored format: renaming one orphans what users have saved, and
// moveEarlierSettings() copies entries under unchanged names.
const QString kMemoryKey = QStringLiteral("memory");
const QString kTempFolderKey = QStringLiteral("temporaryFolder");
const QString kSeparatorKey = QStringLiteral("keySeparator");
const QString kFindSimilarKey = QStringLiteral("findSimilarKeys");

// A size as written, "512M" or "1.5 GiB" alike.
std::optional<std::uint64_t> sizeOf(QString text) {
    text.remove(u' ');
    return parseMemorySize(text.toStdString());
}

}  // namespace

// An empty text and one that cannot be parsed both give nothing, so a caller that must tell them
// apart tests memoryText first, as accept() does.
std::optional<std::uint64_t> MemorySettings::memory() const {
    return memoryText.isEmpty() ? std::nullopt : sizeOf(memoryText);
}

MemorySettings MemorySettings::load() {
    const QSettings settings = userSettings();
    MemorySettings loaded;
    loaded.memoryText = settings.value(kMemoryKey).toString();
    // Clearing a text that does not parse keeps it out of the dialog's box. The folder gets no
    // such test here; only accept() checks that it exists.
    if (!loaded.memory()) {
        loaded.memoryText.clear();
    }
    loaded.tempFolder = settings.value(kTempFolderKey).toString();
    return loaded;
}

void MemorySettings::save() const {
    QSettings settings = userSettings();
    // Removing the entry, not just skipping the write, is what lets a user go back to the default
    // after an earlier choice.
    if (memoryText.isEmpty()) {
        settings.remove(kMemoryKey);
    } else {
        settings.setValue(kMemoryKey, memoryText);
    }
    if (tempFolder.isEmpty()) {
        settings.remove(kTempFolderKey);
    } else {
        settings.setValue(kTempFolderKey, tempFolder);
    }
    settings.sync();
}

char loadKeySeparator() {
    const QString saved = userSettings().value(kSeparatorKey).toString();
    const auto separator = parseSeparator(saved.toStdString());
    return separator ? *separator : kDefaultSeparator;
}

void saveKeySeparator(char separator) {
    QSettings settings = userSettings();
    // The tab is stored as the word "tab", any other character as itself. loadKeySeparator() hands
    // the stored text to parseSeparator(), so both forms must stay ones it accepts.
    if (separator == kDefaultSeparator) {
        settings.remove(kSeparatorKey);
    } else {
        settings.setValue(kSeparatorKey,
                          separator == '\t' ? QStringLiteral("tab") : QString(QChar(separator)));
    }
    settings.sync();
}

void moveEarlierSettings() {
    QSettings settings = userSettings();
    QSettings earlier(QSettings::NativeFormat, QSettings::UserScope, kEarlierPlace, kProgram);
    const QStringList keys = earlier.allKeys();
    // One key in the new place is enough to stop the move, even if the earlier place holds others
    // that are missing there.
    if (keys.isEmpty() || !settings.allKeys().isEmpty()) {
        return;  // nothing there, or moved already: the user's choices since then stand
    }
    for (const QString& key : keys) {
        settings.setValue(key, earlier.value(key));
    }
    settings.sync();
    // The earlier entries are erased only once the new ones are written without error, so a failed
    // write does not lose them.
    if (settings.status() == QSettings::NoError) {
        earlier.clear();
        earlier.sync();
    }
}

bool loadFindSimilar() {
    return userSettings().value(kFindSimilarKey, false).toBool();
}

void saveFindSimilar(bool on) {
    QSettings settings = userSettings();
    if (on) {
        settings.setValue(kFindSimilarKey, true);
    } else {
        settings.remove(kFindSimilarKey);
    }
    settings.sync();
}

MemoryDialog::MemoryDialog(const MemorySettings& now, QWidget* parent)
    : QDialog(parent),
      memory_(new QLineEdit(this)),
      folder_(new QLineEdit(this)),
      problem_(new QLabel(this)),
      chosen_(now) {
    setWindowTitle(tr("Memory and temporary folder"));
    memory_->setObjectName(QStringLiteral("memory"));
    folder_->setObjectName(QStringLiteral("tempFolder"));
    problem_->setObjectName(QStringLiteral("problem"));
    memory_->setText(now.memoryText);
    // With no size asked for, this gives the automatic budget, where 0 means no bound. The
    // placeholder shows it only while the box is empty. The memoryText() called below is a
    // function, not the field of MemorySettings.
    const std::uint64_t automatic = memoryBudgetOf(std::nullopt);
    memory_->setPlaceholderText(
        automatic != 0 ? tr("automatic: %1 now").arg(QString::fromStdString(memoryText(automatic)))
                       : tr("automatic: no bound"));
    memory_->setAccessibleDescription(QStringLiteral(
        "A size such as 512M or 2G; empty for three quarters of the memory available"));
    folder_->setText(QDir::toNativeSeparators(now.tempFolder));
    folder_->setPlaceholderText(
        QDir::toNativeSeparators(QString::fromStdString(temporaryFolder())));
    folder_->setAccessibleDescription(tr("Empty for the system's temporary folder"));

    auto* about = new QLabel(
        tr("Past this memory, the keys go to files in the temporary folder and each base is read "
           "a second time: slower, with the same new base. The list of removed lines is not "
           "counted in it."),
        this);
    about->setWordWrap(true);
    problem_->setWordWrap(true);
    // Hidden, the label takes no room in the layout until accept() has something to report.
    problem_->setVisible(false);
    auto* browse = new QPushButton(tr("&Browse..."), this);
    browse->setObjectName(QStringLiteral("browse"));
    browse->setAccessibleDescription(tr("Choose the temporary folder"));
    connect(browse, &QPushButton::clicked, this, &MemoryDialog::browseFolder);
    auto* folderRow = new QHBoxLayout;
    folderRow->addWidget(folder_);
    folderRow->addWidget(browse);
    auto* form = new QFormLayout;
    form->addRow(tr("&Memory for the keys:"), memory_);
    form->addRow(tr("&Temporary folder:"), folderRow);
    // addRow() makes the field the label's buddy only when it is a widget; this row is a layout,
    // so without this the label's Alt letter would not reach the folder box.
    if (auto* label = qobject_cast<QLabel*>(form->labelForField(folderRow))) {
        label->setBuddy(folder_);
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // OK runs the checking accept() below, which may leave the dialog open; Cancel closes it with
    // chosen_ still as passed in.
    connect(buttons, &QDialogButtonBox::accepted, this, &MemoryDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &MemoryDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(about);
    layout->addLayout(form);
    layout->addWidget(problem_);
    layout->addWidget(buttons);
    setMinimumWidth(fontMetrics().averageCharWidth() * 60);
}

void MemoryDialog::browseFolder() {
    QFileDialog dialog(this);
    dialog.setObjectName(QStringLiteral("browseFolder"));
    dialog.setWindowTitle(tr("Temporary folder"));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    const QString now = folder_->text().trimmed();
    // Starts from what is typed, saved or not. The pick only fills the box, so it is still checked
    // on OK and dropped on Cancel.
    dialog.setDirectory(now.isEmpty() ? QString::fromStdString(temporaryFolder()) : now);
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
        folder_->setText(QDir::toNativeSeparators(dialog.selectedFiles().constFirst()));
    }
}

void MemoryDialog::accept() {
    MemorySettings taken;
    const QString memory = memory_->text().trimmed();
    const QString folder = folder_->text().trimmed();
    QString problem;
    if (!memory.isEmpty()) {
        taken.memoryText = memory;
        if (!taken.memory()) {
            problem = QString::fromStdString(memorySizeError(memory.toStdString()));
        }
    }
    // The folder is looked at only when the size passed, so one problem is shown at a time.
    if (problem.isEmpty() && !folder.isEmpty()) {
        if (!QFileInfo(folder).isDir()) {
            problem = tr("'%1' is not a folder").arg(folder);
        } else {
            taken.tempFolder = folder;
        }
    }
    if (!problem.isEmpty()) {
        problem_->setText(problem);
        problem_->setVisible(true);
        adjustSize();  // grown to hold the whole text, wrapped
        return;
    }
    chosen_ = taken;
    // The base version closes the dialog with Accepted; an unqualified accept() would call this
    // method again without end.
    QDialog::accept();
}

}  // namespace virudi::ui
