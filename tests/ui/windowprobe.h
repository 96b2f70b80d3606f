// Looking into the window and its dialogs by object name, as the tests do.
#pragma once

#include <QObject>
#include <QTextBrowser>

// The child called `name`, with a warning naming it when there is none.
template <typename T>
T *namedChild(const QObject *parent, const char *name)
{
    T *c = parent->findChild<T *>(QString::fromLatin1(name));
    if (!c)
        qWarning("no child %s", name);
    return c;
}

// The window's status log as the operator reads it.
inline QString statusLog(const QObject *window)
{
    return namedChild<QTextBrowser>(window, "debugOutputTextBrowser")->toPlainText();
}
