// A PostgreSQL server of the test's own: a cluster in a scratch folder,
// reached only through a Unix socket there (no TCP), fsync off.  Started by
// start(), always stopped (immediate) and its folder removed by the
// destructor, whatever the test did.  initdb and postgres refuse to run as
// root: under root the cluster belongs to nobody and both run as nobody.
#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <memory>
#include <unistd.h>

class PgTestServer {
public:
    ~PgTestServer() { stop(); }

    static QString binaries()
    {
        const QString given = qEnvironmentVariable("KITE_PG_BIN");
        return given.isEmpty() ? QStringLiteral("/usr/lib/postgresql/15/bin") : given;
    }

    // False with the reason: `missing` true when the server is not installed
    // (the caller skips), false when it is but would not start (a failure).
    bool start(QString *why, bool *missing)
    {
        *missing = false;
        const QString bin = binaries();
        for (const char *tool : {"initdb", "pg_ctl", "postgres"}) {
            if (!QFileInfo(bin + QLatin1Char('/') + QLatin1String(tool)).isExecutable()) {
                *missing = true;
                *why = QStringLiteral("the PostgreSQL server is not installed (no %1/%2; Debian package postgresql)")
                           .arg(bin, QLatin1String(tool));
                return false;
            }
        }
        if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL"))) {
            *missing = true;
            *why = QStringLiteral("Qt's PostgreSQL driver is not installed (Debian package libqt5sql5-psql)");
            return false;
        }
        // The socket's path must stay short (sun_path): a folder under /tmp
        // when the test's own temporary folder is deep.
        QString base = QDir::tempPath();
        if (base.size() > 60)
            base = QStringLiteral("/tmp");
        m_dir.reset(new QTemporaryDir(base + QStringLiteral("/kpg-XXXXXX")));
        if (!m_dir->isValid()) {
            *why = QStringLiteral("no scratch folder: %1").arg(m_dir->errorString());
            return false;
        }
        m_root = m_dir->path();
        if (geteuid() == 0)
            m_runAs = QStringList{QStringLiteral("runuser"), QStringLiteral("-u"), QStringLiteral("nobody"), QStringLiteral("--")};
        watchOver();
        QDir(m_root).mkpath(QStringLiteral("data"));
        QDir(m_root).mkpath(QStringLiteral("sock"));
        if (geteuid() == 0) {
            QFile::setPermissions(m_root, QFile::permissions(m_root) | QFileDevice::ExeOther | QFileDevice::ReadOther);
            if (run({QStringLiteral("chown"), QStringLiteral("-R"), QStringLiteral("nobody:nogroup"), m_root}, false,
                    why)
                != 0)
                return false;
        }
        if (run({bin + QStringLiteral("/initdb"), QStringLiteral("-D"), m_root + QStringLiteral("/data"),
                 QStringLiteral("-U"), QStringLiteral("kite"), QStringLiteral("-A"), QStringLiteral("trust"),
                 QStringLiteral("-E"), QStringLiteral("UTF8"), QStringLiteral("--no-locale"),
                 QStringLiteral("--no-sync")},
                true, why)
            != 0)
            return false;
        QFile conf(m_root + QStringLiteral("/data/postgresql.conf"));
        if (!conf.open(QIODevice::Append)) {
            *why = QStringLiteral("cannot add to postgresql.conf");
            return false;
        }
        conf.write(QStringLiteral("listen_addresses = ''\nunix_socket_directories = '%1/sock'\nfsync = off\n"
                                  "synchronous_commit = off\nfull_page_writes = off\nmax_connections = 40\n"
                                  "shared_buffers = 16MB\n")
                       .arg(m_root)
                       .toUtf8());
        conf.close();
        m_started = true;
        if (run({bin + QStringLiteral("/pg_ctl"), QStringLiteral("-D"), m_root + QStringLiteral("/data"),
                 QStringLiteral("-l"), m_root + QStringLiteral("/log"), QStringLiteral("-w"), QStringLiteral("-t"),
                 QStringLiteral("60"), QStringLiteral("start")},
                true, why)
            != 0) {
            QFile log(m_root + QStringLiteral("/log"));
            if (log.open(QIODevice::ReadOnly))
                *why += QStringLiteral("\n") + QString::fromUtf8(log.readAll());
            return false;
        }
        return true;
    }

    // A database of its own for one case: its record location.
    QString freshDatabase(QString *why)
    {
        const QString name = QStringLiteral("case%1").arg(++m_databases);
        {
            QSqlDatabase admin = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("pg-admin"));
            admin.setHostName(m_root + QStringLiteral("/sock"));
            admin.setUserName(QStringLiteral("kite"));
            admin.setDatabaseName(QStringLiteral("postgres"));
            bool ok = admin.open();
            if (ok) {
                QSqlQuery q(admin);
                ok = q.exec(QStringLiteral("CREATE DATABASE ") + name);
                if (!ok)
                    *why = q.lastError().text();
            } else {
                *why = admin.lastError().text();
            }
            admin.close();
            if (!ok) {
                admin = QSqlDatabase();
                QSqlDatabase::removeDatabase(QStringLiteral("pg-admin"));
                return QString();
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("pg-admin"));
        return QStringLiteral("postgresql://kite@/%1?host=%2/sock").arg(name, m_root);
    }

    void stop()
    {
        if (m_started) {
            QString ignored;
            run({binaries() + QStringLiteral("/pg_ctl"), QStringLiteral("-D"), m_root + QStringLiteral("/data"),
                 QStringLiteral("-m"), QStringLiteral("immediate"), QStringLiteral("-w"), QStringLiteral("stop")},
                true, &ignored);
            m_started = false;
        }
        m_dir.reset();
    }

private:
    // Should this process die without its destructors (a crash, the test's
    // timeout), a watcher stops the server and removes the folder after it.
    void watchOver()
    {
        QStringList stop = m_runAs;
        stop << binaries() + QStringLiteral("/pg_ctl") << QStringLiteral("-D") << m_root + QStringLiteral("/data")
             << QStringLiteral("-m") << QStringLiteral("immediate") << QStringLiteral("stop");
        QStringList quoted;
        for (const QString &word : stop)
            quoted << QLatin1Char('\'') + word + QLatin1Char('\'');
        const QString script = QStringLiteral("exec </dev/null >/dev/null 2>&1; while kill -0 %1; do sleep 1; done; "
                                              "%2; rm -rf '%3'")
                                   .arg(QCoreApplication::applicationPid())
                                   .arg(quoted.join(QLatin1Char(' ')), m_root);
        QProcess::startDetached(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script});
    }

    int run(const QStringList &command, bool asServer, QString *why)
    {
        QStringList argv = asServer ? m_runAs + command : command;
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.setWorkingDirectory(m_root);
        p.start(argv.takeFirst(), argv);
        if (!p.waitForFinished(120000)) {
            p.kill();
            p.waitForFinished();
            *why = QStringLiteral("%1 did not finish").arg(command.first());
            return -1;
        }
        if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            *why = QStringLiteral("%1 failed: %2").arg(command.join(QLatin1Char(' ')),
                                                       QString::fromLocal8Bit(p.readAll()));
            return p.exitCode() ? p.exitCode() : -1;
        }
        return 0;
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_root;
    QStringList m_runAs;
    bool m_started = false;
    int m_databases = 0;
};

// A fresh, empty record per case, of either kind: an SQLite file in a
// scratch folder, or a database of its own on the test's server (started
// at the first PostgreSQL case).  FRESH_RECORD(var) skips a PostgreSQL case
// where the server is not installed and fails it where it would not start.
class TestRecords {
public:
    bool valid() const { return m_dir.isValid(); }
    QString path(const QString &name) const { return m_dir.filePath(name); }

    QString fresh(const QString &backend, bool *skip, QString *why)
    {
        *skip = false;
        if (backend == QLatin1String("sqlite"))
            return m_dir.filePath(QStringLiteral("record-%1/service-record.sqlite").arg(++m_files));
        if (!m_tried) {
            m_tried = true;
            bool missing = false;
            if (!m_server.start(&m_problem, &missing))
                m_missing = missing;
            else
                m_problem.clear();
        }
        *skip = m_missing;
        if (!m_problem.isEmpty()) {
            *why = m_problem;
            return QString();
        }
        const QString url = m_server.freshDatabase(why);
        return url;
    }

    void stop() { m_server.stop(); }

private:
    QTemporaryDir m_dir;
    PgTestServer m_server;
    QString m_problem;
    bool m_tried = false;
    bool m_missing = false;
    int m_files = 0;
};

#define FRESH_RECORD(records, var)                                                             \
    QString var;                                                                               \
    {                                                                                          \
        QFETCH_GLOBAL(QString, backend);                                                       \
        bool skip_ = false;                                                                    \
        QString why_;                                                                          \
        var = (records).fresh(backend, &skip_, &why_);                                         \
        if (var.isEmpty() && skip_)                                                            \
            QSKIP(qPrintable(QStringLiteral("PostgreSQL cases skipped: ") + why_));            \
        if (var.isEmpty())                                                                     \
            QFAIL(qPrintable(QStringLiteral("the test's PostgreSQL server: ") + why_));        \
    }
