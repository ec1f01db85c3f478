// The main window: the file name box with "Load file" and "Start", the list of removed lines
// and the status line.
#pragma once

#include <QMainWindow>
#include <QTimer>
#include <memory>

#include "platform.h"

namespace Ui {
class Tforma;
}

class Tforma : public QMainWindow {
    Q_OBJECT
  public:
    explicit Tforma(QWidget* parent = nullptr);
    ~Tforma() override;

    // Components the form description cannot hold; the rest come from it.
    virudi::ui::OpenDialog opd;
    QTimer Timer1;

    // The layout is drawn for a 13-pixel text height; it is scaled by the font's own.
    static constexpr int kDesignTextHeight = 13;

  private slots:
    void loadbaseClick();
    void fn1Change();
    void startClick();
    void Timer1Timer();
    void About1Click();

  private:
    void scaleLayout();

    std::unique_ptr<Ui::Tforma> ui;  // the components of the form description
};

extern Tforma* forma;
