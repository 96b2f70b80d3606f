// Outputs of the command-line tools, written whole or not at all: every
// target is checked before the first byte is written, each file is staged
// beside its target and renamed into place only when all are complete.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <sys/types.h>

// Device and inode of a file, following links; invalid when it does not exist.
struct FileIdentity
{
    dev_t device = 0;
    ino_t inode = 0;
    bool valid = false;
    bool operator==(const FileIdentity &o) const { return valid && o.valid && device == o.device && inode == o.inode; }
};

FileIdentity fileIdentity(const QString &path);

class OutputFiles
{
public:
    // The files the outputs must never replace.
    explicit OutputFiles(const QStringList &inputs = QStringList());
    ~OutputFiles();
    OutputFiles(const OutputFiles &) = delete;
    OutputFiles &operator=(const OutputFiles &) = delete;

    void addInput(const QString &path);

    // A target may be a new file or an existing regular file that is none
    // of the inputs (a device, FIFO or folder would be replaced by a plain
    // file; an input would be lost).
    bool check(const QString &path, QString *error) const;

    // Checks the target and writes the data to a temporary file in its folder.
    bool stage(const QString &path, const QByteArray &data, QString *error);

    // Renames every staged file onto its target.
    bool commit(QString *error);

    // Removes every staged file (the destructor does it too).
    void discard();

private:
    struct Staged
    {
        QString temporary;
        QString target;
        void *cleanup;
    };
    QList<FileIdentity> m_inputs;
    QList<Staged> m_staged;
};

// Files written into one folder and never through a link in it: the folder
// is opened once and every name is resolved relative to it without
// following links, the temporaries included. A link to a file is refused;
// a dangling link is replaced by the file. Folders that open() creates are
// removed again by discard() and on an interrupt.
class FolderFiles
{
public:
    explicit FolderFiles(const QStringList &inputs = QStringList());
    ~FolderFiles();
    FolderFiles(const FolderFiles &) = delete;
    FolderFiles &operator=(const FolderFiles &) = delete;

    // Opens the folder, creating it and missing parents.
    bool open(const QString &folder, QString *error);
    // name: a plain file name (no folder part).
    bool check(const QString &name, QString *error) const;
    bool stage(const QString &name, const QByteArray &data, QString *error);
    bool commit(QString *error);
    // Removes every staged file and the folders open() created.
    void discard();

private:
    QString shown(const QString &name) const;

    struct Staged
    {
        QByteArray temporary;
        QByteArray target;
        void *cleanup;
    };
    QList<FileIdentity> m_inputs;
    QList<Staged> m_staged;
    QList<QPair<QByteArray, void *>> m_created; // outermost first
    QString m_folder;
    int m_fd = -1;
};

// One output file: check, stage and commit.
bool writeOutputFile(const QString &path, const QByteArray &data, const QStringList &inputs, QString *error);
