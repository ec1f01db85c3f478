#include "mainUnit.h"

#include <QFile>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>
#include <QStringDecoder>
#include <QTextCursor>
#include <QTextDocument>
#include <cmath>
#include <string>

#include "newBase.h"
#include "ui_mainUnit.h"
#include "virudiVersion.h"

Tforma* forma = nullptr;

namespace {

// Collects removed lines as they come, to be shown all at once when the build is over: one
// widget call per line would make a large base crawl.
class MemoLines final : public virudi::RemovedLines {
  public:
    void append(std::string_view line) override {
        if (count_ > 0) {
            bytes_.push_back('\n');
        }
        bytes_.append(line);
        ++count_;
    }

    // Appends the lines to `memo`, decoded from the encoding the build read them in (bytes
    // that are not valid UTF-8 show as U+FFFD); a byte 0 shows as a visible placeholder
    // instead of cutting the line short.
    void appendTo(QPlainTextEdit& memo, virudi::Encoding encoding) {
        if (count_ == 0) {
            return;
        }
        QStringDecoder decode(encoding == virudi::Encoding::utf8 ? "UTF-8" : "windows-1251");
        QString text = decode(QByteArrayView(bytes_.data(), static_cast<qsizetype>(bytes_.size())));
        text.replace(QChar(u'\0'), QChar(0x2400));
        // One insert at the end, as a new paragraph, without undo records: appending
        // paragraph by paragraph or keeping undo for it would cost far more on a large base,
        // and undoing it would silently take the removed lines away again.
        QTextDocument* doc = memo.document();
        const bool undo = doc->isUndoRedoEnabled();
        doc->setUndoRedoEnabled(false);
        QTextCursor end(doc);
        end.movePosition(QTextCursor::End);
        if (!doc->isEmpty()) {
            end.insertBlock();
        }
        end.insertText(text);
        doc->setUndoRedoEnabled(undo);
        bytes_.clear();
        count_ = 0;
    }

  private:
    std::string bytes_;
    std::size_t count_ = 0;
};

}  // namespace

Tforma::Tforma(QWidget* parent)
    : QMainWindow(parent), opd(this), Timer1(this), ui(std::make_unique<Ui::Tforma>()) {
    Q_INIT_RESOURCE(virudi);  // the icons, compiled into this library
    ui->setupUi(this);
    Timer1.setObjectName(QStringLiteral("Timer1"));
    Timer1.setInterval(500);
    // The form description cannot hold a timer; its event is bound here, by name like the rest.
    connect(&Timer1, SIGNAL(timeout()), this, SLOT(Timer1Timer()));

    ui->fn1->setToolTip(QString());
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    QIcon icon(QStringLiteral(":/icons/virudi-32.png"));
    icon.addFile(QStringLiteral(":/icons/virudi-256.png"));
    setWindowIcon(icon);
    scaleLayout();
    ui->fn1->setFocus();
}

Tforma::~Tforma() = default;

void Tforma::scaleLayout() {
    const double scale = static_cast<double>(QFontMetrics(font()).height()) / kDesignTextHeight;
    auto scaled = [scale](int v) { return static_cast<int>(std::lround(v * scale)); };
    for (QWidget* w : {static_cast<QWidget*>(ui->Bevel1), static_cast<QWidget*>(ui->fn1),
                       static_cast<QWidget*>(ui->loadbase), static_cast<QWidget*>(ui->start),
                       static_cast<QWidget*>(ui->pan), static_cast<QWidget*>(ui->output)}) {
        const QRect g = w->geometry();
        w->setGeometry(scaled(g.x()), scaled(g.y()), scaled(g.width()), scaled(g.height()));
    }
    const QSize area(scaled(438), scaled(356));
    centralWidget()->setFixedSize(area);
    setFixedSize(area.width(), area.height() + menuBar()->sizeHint().height());
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - rect().center());
    }
}

void Tforma::loadbaseClick() {
    if (!opd.execute()) {
        return;
    }
    ui->fn1->setText(opd.fileName());
    virudi::ui::switchTimer(Timer1, false);
    ui->pan->setText(QString());
}

void Tforma::fn1Change() {
    const QString text = ui->fn1->text();
    ui->fn1->setToolTip(text);
    ui->start->setEnabled(!text.isEmpty());
}

void Tforma::startClick() {
    virudi::ui::switchTimer(Timer1, true);
    const QString path = ui->fn1->text();
    if (!virudi::ui::fileExists(path)) {
        virudi::ui::showMessage(QStringLiteral("File is missing."));
        return;
    }
    virudi::ui::BusyCursor busy;  // the window takes no input until the message
    MemoLines removed;
    bool failed = false;
    try {
        virudi::buildNewBase(path.toUtf8().toStdString(), removed);  // the core takes UTF-8 paths
    } catch (...) {
        failed = true;
    }
    try {
        removed.appendTo(*ui->output, virudi::baseEncoding);
    } catch (...) {
        failed = true;
    }
    busy.done();
    if (failed) {
        virudi::ui::showMessage(QStringLiteral("Error."));
    }
    if (virudi::baseReady) {
        virudi::ui::showMessage(QStringLiteral("New base in file ") + path +
                                QStringLiteral(".out"));
    }
    virudi::ui::switchTimer(Timer1, false);
    virudi::baseReady = false;
}

void Tforma::Timer1Timer() {
    ui->pan->setText(QString::fromStdString(virudi::statusText()));
}

void Tforma::About1Click() {
    virudi::ui::showMessage(
        QStringLiteral("Virudi Editor\nVersion " VIRUDI_VERSION
                       "\n\nRemoves duplicate records from a base.\nMade by Devizud."));
}
