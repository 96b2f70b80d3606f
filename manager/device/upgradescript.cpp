/*
 * Parses the line scripts and runs them step by step on the radio. Both entry points turn the text
 * into ScriptLine records, switch the pass-through on when the link is in ApiDevice mode, carry
 * out the lines in order through a Run object and switch the pass-through off again. Line order
 * matters, because a write-back finds only cells that an earlier line of the same run has saved.
 * Failed steps are logged and the script mostly goes on; the application upgrade is judged by its
 * image write, the storage upgrade by its last retried action.
 */
#include "upgradescript.h"

#include "apicommands.h"
#include "apiprotocol.h"
#include "devicelink.h"
#include "kite_clock.h"
#include "logsink.h"
#include "radiolink.h"

#include <QRegularExpression>
#include <QString>

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <functional>

// ------------------------------------------------------------ parsing

namespace {

QString scriptText(const QByteArray &script)
{
    const int nul = script.indexOf('\0');
    return QString::fromLatin1(nul < 0 ? script : script.left(nul));
}

// Decimal numbers of a comma list, truncated to `bits`; what does not
// parse is skipped.
template <typename T>
QVector<T> numbers(const QString &list)
{
    // For uint8_t, "1, 2,x,300" gives 1, 2 and 44: x is dropped and 300 keeps its low eight bits.
    QVector<T> out;
    for (const QString &part : list.split(QLatin1Char(','))) {
        bool ok = false;
        const qlonglong value = part.trimmed().toLongLong(&ok, 10);
        if (ok)
            out.append(T(value));
    }
    return out;
}

}  // namespace

int upgradeScriptLength(const QByteArray &script)
{
    // Latin-1 makes one character of each byte, so this is the byte count before the first NUL.
    return scriptText(script).size();
}

QVector<ScriptLine> parseUpgradeScript(const QByteArray &script)
{
    // The two-character endings come first, so that "\r\n" ends one line rather than adding an
    // empty one, which would distort the progress.
    static const QRegularExpression lineEnd(QStringLiteral("\r\n|\n\r|\r|\n"));
    QVector<ScriptLine> lines;
    const QString text = scriptText(script);
    // Splitting an empty text would yield one empty line; an empty script has none.
    if (text.isEmpty())
        return lines;
    for (const QString &raw : text.split(lineEnd)) {
        ScriptLine line;
        const QStringList fields = raw.trimmed().split(QLatin1Char('='));
        if (fields.size() >= 2) {
            const QString key = fields[0].trimmed().toLower();
            // Only the text between the first and second '=' is used: "1=2=3" puts 2 into cell 1.
            const QString value = fields[1];
            bool number = false;
            const uint cell = key.toUInt(&number, 10);
            // The key must be digits throughout, so one with a sign is not taken for a cell. Its
            // value must fit 16 bits as well: 65535 is a cell, 65536 leaves the line ignored.
            const bool digitsOnly = !key.isEmpty() && std::all_of(key.begin(), key.end(), [](QChar c) {
                return c >= QLatin1Char('0') && c <= QLatin1Char('9');
            });
            if (key.startsWith(QLatin1Char('[')) || key.startsWith(QLatin1Char(';'))) {
                line.kind = ScriptLine::Ignored;
            } else if (key == QLatin1String("amimonrestore")) {
                line.kind = ScriptLine::Restore;
            } else if (key == QLatin1String("amimonrestart")) {
                line.kind = ScriptLine::Restart;
            } else if (key == QLatin1String("storageread")) {
                line.kind = ScriptLine::Read;
                line.ids = numbers<uint16_t>(value);
            } else if (key == QLatin1String("storagewriteback")) {
                line.kind = ScriptLine::WriteBack;
                line.ids = numbers<uint16_t>(value);
            } else if (key == QLatin1String("upgradeapp")) {
                line.kind = ScriptLine::UpgradeApp;
            } else if (digitsOnly && number && cell <= 0xFFFF) {
                line.kind = ScriptLine::Cell;
                line.cell = uint16_t(cell);
                for (uint8_t b : numbers<uint8_t>(value))
                    line.bytes.append(char(b));
            }
        }
        lines.append(line);
    }
    return lines;
}

// ------------------------------------------------------------ running

// One script run: its log area, the cells it saved, the result of its last
// retried action.
class UpgradeScriptRunner::Run {
public:
    Run(UpgradeScriptRunner &runner, const char *area) : m_runner(runner), m_area(QLatin1String(area)) {}

    void failed(const QString &what)
    {
        m_runner.m_log.log(m_area + QStringLiteral(" Upgrade Status - \"") + what + QStringLiteral("\": failed\n"));
    }

    // A failing action is logged and tried once more; a second failure is
    // logged again.
    int retried(const QString &what, const std::function<int()> &action)
    {
        // The action may run twice, so it has to set up its own inputs on each call.
        int rc = action();
        if (rc != 0) {
            failed(what);
            rc = action();
            if (rc != 0)
                failed(what);
        }
        // Only the latest action's final result is kept: a read that succeeds after a cell write
        // failed twice leaves 0 here.
        m_last = rc;
        return rc;
    }

    // The lines both scripts share: restore, reads, write-backs, cells.
    void storageLine(const ScriptLine &line)
    {
        RadioLink &radio = m_runner.m_radio;
        switch (line.kind) {
        case ScriptLine::Restore:
            retried(QStringLiteral("kite_storage_restore"), [&radio] { return radio.kite_storage_restore(); });
            break;
        case ScriptLine::Read:
            for (uint16_t id : line.ids) {
                uint8_t data[64];
                int length = 0;
                const int rc = retried(QStringLiteral("kite_storage_get(%1)").arg(id), [&] {
                    // The length is capacity in and count out, so it is set again for the retry;
                    // otherwise the second try would start from what the first one left.
                    length = int(sizeof data);
                    return radio.kite_storage_get(id, data, &length);
                });
                // A failed or empty read saves nothing, and a later write-back skips that cell
                // unless an earlier read had saved it.
                if (rc == 0 && length > 0)
                    save(id, QByteArray(reinterpret_cast<const char *>(data), length));
            }
            break;
        case ScriptLine::WriteBack:
            for (uint16_t id : line.ids) {
                // The pointer leads into m_saved and holds only until the next save; write() does
                // not touch that list.
                const QByteArray *copy = savedCopy(id);
                if (copy)
                    write(id, *copy);
            }
            break;
        case ScriptLine::Cell:
            // A line without usable numbers writes nothing and leaves the last result as it was.
            if (!line.bytes.isEmpty())
                write(line.cell, line.bytes);
            break;
        // Restart and UpgradeApp lines are handled by the two callers, which treat them
        // differently.
        default:
            break;
        }
    }

    int last() const { return m_last; }

private:
    void write(uint16_t id, const QByteArray &data)
    {
        RadioLink &radio = m_runner.m_radio;
        retried(QStringLiteral("kite_storage_set(%1)").arg(id), [&] {
            // kite_storage_set returns true on failure, so its result is turned into the
            // 0-for-success code that retried() expects.
            return radio.kite_storage_set(id, reinterpret_cast<const uint8_t *>(data.constData()), data.size()) ? 1 : 0;
        });
    }
    void save(uint16_t id, const QByteArray &data)
    {
        // Reading a cell again replaces its copy, so a write-back uses the newest data.
        for (Saved &s : m_saved) {
            if (s.id == id) {
                s.data = data;
                return;
            }
        }
        m_saved.append({id, data});
    }
    const QByteArray *savedCopy(uint16_t id) const
    {
        for (const Saved &s : m_saved) {
            if (s.id == id)
                return &s.data;
        }
        return nullptr;
    }

    UpgradeScriptRunner &m_runner;
    QString m_area;
    QVector<Saved> m_saved;
    // Starts at 0, so a script without any retried action counts as successful.
    int m_last = 0;
};

int UpgradeScriptRunner::upgradeApplication(const QByteArray *image, const QByteArray *loader,
                                            ImageWriteProgress &report)
{
    // The image is checked before the script restores, restarts or writes
    // anything: a bad one must not leave the radio half way.
    if (!image || !m_radio.applicationImageUsable(reinterpret_cast<const uint8_t *>(image->constData()), image->size()))
        return 1;
    if (!m_link.isConnected())
        return LIBUSB_ERROR_NO_DEVICE;
    const bool through = m_link.mode() == kite::ApiDevice;
    // A missing loader becomes an empty script; the image is then written by the fallback after
    // the loop.
    const QVector<ScriptLine> lines = parseUpgradeScript(loader ? *loader : QByteArray());
    Run run(*this, "Radio 1");

    auto writeImage = [&] {
        const int rc = m_radio.kite_update_app_array(reinterpret_cast<const uint8_t *>(image->constData()),
                                                     image->size(), report);
        if (rc != 0)
            run.failed(QStringLiteral("kite_update_app_array"));
        return rc;
    };
    // Through the pass-through the radio is restarted on its own first; the
    // image goes only over a pass-through that is on again.
    auto writeThrough = [&] {
        // The results of switching off and of the restart are not used; whether the pass-through
        // comes on again decides if the image is sent.
        if (m_commands.apiRadioPassthroughOff() != 0)
            m_commands.apiRadioPassthroughOff();
        m_commands.apiRadioRestart();
        kite_clock_sleep_ms(2000);
        int on = m_commands.apiRadioPassthroughOn(7000);
        if (on != 0)
            on = m_commands.apiRadioPassthroughOn(7000);
        // If it stays off after two tries, no image byte is sent and the switch's code stands as
        // the result of the write.
        const int rc = on != 0 ? on : m_radio.kite_update_app_array(
                                          reinterpret_cast<const uint8_t *>(image->constData()), image->size(), report);
        if (rc != 0)
            run.failed(QStringLiteral("kite_update_app_array"));
        // What the radio still sends after the write is drained here, before the next script line
        // talks to it.
        kite_clock_sleep_ms(2000);
        m_radio.kite_clear_cmd();
        return rc;
    };

    if (through) {
        int on = 1;
        for (int i = 0; i < 7 && on != 0; ++i)
            on = m_commands.apiRadioPassthroughOn(3000);
        if (on != 0) {
            // The switch may have been made with its answer lost.
            m_commands.apiRadioPassthroughOff();
            return on;
        }
    }

    int written = 1;
    // Set before the attempt, so a failed write is not repeated by the fallback below. With
    // several upgradeapp lines the last result counts.
    bool wrote = false;
    for (const ScriptLine &line : lines) {
        if (line.kind == ScriptLine::Restart) {
            const int rc = through ? m_radio.kite_amimon_system_restart() : m_radio.kite_amimon_system_restart_long();
            if (rc != 0)
                run.failed(QStringLiteral("kite_amimon_system_restart"));
            kite_clock_sleep_ms(2000);
            m_radio.kite_clear_cmd();
        } else if (line.kind == ScriptLine::UpgradeApp) {
            wrote = true;
            if (through) {
                written = writeThrough();
                continue;
            }
            kite_clock_sleep_ms(2000);
            written = writeImage();
            // With the connection gone the remaining lines have no radio to talk to. If it is
            // still up, the script goes on after a failed write too, so saved cells can still be
            // written back.
            if (written != 0 && !m_link.isConnected())
                return written;
            kite_clock_sleep_ms(2000);
            m_radio.kite_clear_cmd();
        } else {
            // Storage failures here are only logged; they do not change the returned code.
            run.storageLine(line);
        }
    }
    // A script that names no place for the image gets it at the end, after its other lines have
    // run.
    if (!wrote) {
        if (through) {
            written = writeThrough();
        } else {
            kite_clock_sleep_ms(2000);
            written = writeImage();
            kite_clock_sleep_ms(2000);
        }
    }
    if (!through)
        return written;

    m_radio.kite_clear_cmd();
    int off = m_commands.apiRadioPassthroughOff();
    if (off != 0) {
        m_radio.kite_clear_cmd();
        off = m_commands.apiRadioPassthroughOff();
    }
    // A failed image write outranks a failed switch-off; the latter is returned only when the
    // write gave 0.
    return written == 0 ? off : written;
}

int UpgradeScriptRunner::upgradeStorage(const QByteArray *script, ImageWriteProgress &report)
{
    if (!m_link.isConnected())
        return LIBUSB_ERROR_NO_DEVICE;
    const QByteArray bytes = script ? *script : QByteArray();
    // Kept in 64 bits, because the progress below multiplies it by the line index.
    const qint64 length = upgradeScriptLength(bytes);
    const QVector<ScriptLine> lines = parseUpgradeScript(bytes);
    const bool through = m_link.mode() == kite::ApiDevice;

    report.progress(0, length);
    if (through) {
        kite_clock_sleep_ms(1000);
        const int on = m_commands.apiRadioPassthroughOn(7000);
        if (on != 0) {
            m_commands.apiRadioPassthroughOff();
            return on;
        }
    } else {
        kite_clock_sleep_ms(9000);
    }
    m_radio.kite_clear_cmd();

    Run run(*this, "Storage");
    bool cancelled = false;
    const qint64 n = lines.size();
    for (qint64 i = 0; i < n; ++i) {
        const ScriptLine &line = lines[int(i)];
        // A failed restart is logged but does not count in the final result, which looks at
        // retried actions only.
        if (line.kind == ScriptLine::Restart) {
            if (m_radio.kite_amimon_system_restart() != 0)
                run.failed(QStringLiteral("kite_amimon_system_restart"));
            // UpgradeApp lines do nothing here, as this run has no image, but they still count for
            // the progress.
            kite_clock_sleep_ms(2000);
        } else if (line.kind != ScriptLine::UpgradeApp) {
            run.storageLine(line);
        }
        // Checked after the line has run, so a cancel never interrupts a storage operation half
        // way.
        if (report.cancelled()) {
            cancelled = true;
            break;
        }
        // With length 200 and 4 lines this reports 0, 50, 100 and 150; the full length follows
        // only after the pass-through is off. An empty script never gets here, so n is not 0.
        report.progress(length * i / n, length);
    }

    // Done after a cancel as well, so the pass-through is not left on; a failure here is returned
    // in place of the cancel's 1.
    if (through) {
        const int off = m_commands.apiRadioPassthroughOff();
        if (off != 0)
            return off;
    }
    // A cancelled script has not done its work, on either road.
    if (cancelled)
        return 1;
    report.progress(length, length);
    // The last retried action decides on both roads: through the
    // pass-through too, a script whose cell writes failed has not done
    // its work.
    return run.last();
}
