// Answers the window's modal dialogs from inside their event loops: every
// message box is recorded and closed; a dialog of a class the test named is
// handed to the test's script, which accepts or rejects it.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QProgressDialog>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <map>
#include <string>
#include <vector>

struct RecordedBox {
    QString title;
    QString text;
    QMessageBox::Icon icon;
};

class ModalAnswers : public QObject
{
public:
    using Script = std::function<void(QDialog *)>;

    ModalAnswers()
    {
        m_timer.setInterval(2);
        connect(&m_timer, &QTimer::timeout, this, &ModalAnswers::answer);
        m_timer.start();
    }

    // Run `script` on the next dialog of this class (meta-object class name).
    void on(const char *className, Script script) { m_scripts[className] = std::move(script); }
    // Hand message boxes to `script` instead of recording and closing them.
    void onBox(std::function<void(QMessageBox *)> script) { m_boxScript = std::move(script); }
    void clear()
    {
        m_scripts.clear();
        m_boxScript = nullptr;
        boxes.clear();
        opened.clear();
    }

    std::vector<RecordedBox> boxes;
    std::vector<std::string> opened;  // class names of the dialogs answered, in order

    // The boxes seen so far, each as "title: text".
    QStringList boxTexts() const
    {
        QStringList seen;
        for (const RecordedBox &box : boxes)
            seen << box.title + ": " + box.text;
        return seen;
    }

private:
    void answer()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible() || qobject_cast<QProgressDialog *>(modal))
            return;
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            if (m_boxScript) {
                m_boxScript(box);
                return;
            }
            boxes.push_back({box->windowTitle(), box->text(), box->icon()});
            box->done(0);
            return;
        }
        auto *dialog = qobject_cast<QDialog *>(modal);
        if (!dialog)
            return;
        const std::string name = dialog->metaObject()->className();
        auto it = m_scripts.find(name);
        if (it == m_scripts.end())
            return;
        opened.push_back(name);
        Script script = it->second;
        script(dialog);
    }

    QTimer m_timer;
    std::map<std::string, Script> m_scripts;
    std::function<void(QMessageBox *)> m_boxScript;
};
