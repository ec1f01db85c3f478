// The memory the keys of a build may take before they go to disk, and the folder they go to:
// the window's small dialog for them (Settings > Memory and temporary folder...), and the
// user's settings that keep them, and the key separator, from one session to the next.
#pragma once

#include <QDialog>
#include <QString>
#include <cstdint>
#include <optional>

class QLabel;
class QLineEdit;

namespace virudi::ui {

struct MemorySettings {
    QString memoryText;  // as the user wrote it; empty for the run's own default
    QString tempFolder;  // empty: the system's temporary folder

    // The memory asked for; nothing for the run's own default.
    std::optional<std::uint64_t> memory() const;

    // As last saved (nothing saved, or a size no longer understood: the defaults).
    static MemorySettings load();
    void save() const;
};

// The character keys end with (Encoding > Key ends at), kept between sessions the same way:
// '|' when nothing sound was saved.
char loadKeySeparator();
// The settings earlier versions kept under another name, moved to where they are kept now,
// once (at start-up, before any is read).
void moveEarlierSettings();
// Keys > Find similar keys, kept between sessions.
bool loadFindSimilar();
void saveFindSimilar(bool on);
void saveKeySeparator(char separator);

class MemoryDialog : public QDialog {
    Q_OBJECT
  public:
    explicit MemoryDialog(const MemorySettings& now, QWidget* parent = nullptr);
    // What OK took; the settings the dialog began with until then.
    const MemorySettings& chosen() const noexcept { return chosen_; }
    // Takes the entries if they are sound; otherwise says why under them and stays open.
    void accept() override;

  private slots:
    void browseFolder();  // Browse...: the system's dialog for a folder

  private:
    QLineEdit* memory_;
    QLineEdit* folder_;
    QLabel* problem_;
    MemorySettings chosen_;
};

}  // namespace virudi::ui
