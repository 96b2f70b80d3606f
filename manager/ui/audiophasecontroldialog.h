#pragma once

#include <QDialog>

namespace Ui {
class AudioPhaseControlDialog;
}

// Audio phase detection mode: the list index is the mode byte.
class AudioPhaseControlDialog : public QDialog
{
    Q_OBJECT
public:
    explicit AudioPhaseControlDialog(QWidget *parent = nullptr);
    ~AudioPhaseControlDialog() override;

    // A mode without an item opens the list empty; OK waits for a choice.
    void setAudioPhaseMode(quint8 mode);
    int audioPhaseMode() const;

private:
    Ui::AudioPhaseControlDialog *ui;
};
