// Answers the window's message boxes as they open and keeps what they said,
// so that a test can drive code that reports through modal boxes.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

class MessageBoxes : public QObject
{
public:
    explicit MessageBoxes(QObject *parent = nullptr) : QObject(parent)
    {
        m_timer.setInterval(2);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            for (QWidget *widget : QApplication::topLevelWidgets()) {
                auto *box = qobject_cast<QMessageBox *>(widget);
                if (!box || !box->isVisible() || box->property("answered").toBool())
                    continue;
                box->setProperty("answered", true);
                seen << box->windowTitle() + QStringLiteral(": ") + box->text();
                box->done(QMessageBox::Ok);
            }
        });
        m_timer.start();
    }

    // "Title: text" of every box, in the order they opened.
    QStringList seen;
    QString last() const { return seen.isEmpty() ? QString() : seen.last(); }

private:
    QTimer m_timer;
};
