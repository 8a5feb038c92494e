// SPDX-License-Identifier: LGPL-2.1-or-later
// What a program does once around all its controls: the start-up repair of writes an earlier run
// left interrupted, and the wait at exit for files still being completed.
#include "QuorvixX.h"

#include "FilesInProgress.h"

#include "engine/output/files/writejournal.h"
#include "engine/util/background.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QLabel>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPointer>
#include <QVBoxLayout>

#include <list>
#include <mutex>

Q_DECLARE_LOGGING_CATEGORY(lcControl)

namespace quorvix {

namespace files_in_progress {
namespace {
std::mutex g_mutex;
std::list<QString> g_files;
} // namespace

std::shared_ptr<void> note(const QString &what)
{
    std::lock_guard lock(g_mutex);
    const auto entry = g_files.insert(g_files.end(), what);
    // The list is a static: it outlives every handle, which the last background thread drops.
    return std::shared_ptr<void>(nullptr, [entry](void *) {
        std::lock_guard lock(g_mutex);
        g_files.erase(entry);
    });
}

QStringList current()
{
    std::lock_guard lock(g_mutex);
    return QStringList(g_files.begin(), g_files.end());
}
} // namespace files_in_progress

namespace {

// A wait this short goes unannounced: a note that flashes up and away says nothing.
constexpr int kQuietWaitMs = 300;
constexpr int kPollMs = 50;

// Tells the user, in one box that does not block anything, what the start-up check mended.
void reportRecovery(QWidget *reportTo, const QList<engine::RecoveryNote> &notes)
{
    QStringList lines;
    bool problem = false;
    for (const engine::RecoveryNote &note : notes) {
        lines << note.message;
        problem = problem || note.problem;
    }
    if (lines.isEmpty())
        return;
    if (!reportTo) {
        for (const QString &line : std::as_const(lines))
            qCWarning(lcControl).noquote() << line;
        return;
    }
    auto *box = new QMessageBox(problem ? QMessageBox::Warning : QMessageBox::Information,
                                QStringLiteral("QuorvixX"), lines.join(QStringLiteral("\n\n")), QMessageBox::Ok,
                                reportTo->window());
    box->setObjectName(QStringLiteral("recoveryBox"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

// The small window that says what the program is still finishing as it closes.
class ExitNote : public QWidget
{
public:
    ExitNote() : QWidget(nullptr, Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint)
    {
        setObjectName(QStringLiteral("filesAtExitNote"));
        setWindowTitle(QStringLiteral("QuorvixX"));
        setAttribute(Qt::WA_ShowWithoutActivating);
        m_text = new QLabel(this);
        m_text->setObjectName(QStringLiteral("filesAtExitText"));
        m_text->setTextFormat(Qt::PlainText);
        m_text->setWordWrap(true);
        m_text->setMinimumWidth(320);
        (new QVBoxLayout(this))->addWidget(m_text);
    }

    void say(const QStringList &files, int secondsLeft)
    {
        QStringList shown;
        for (const QString &file : files)
            shown << QDir::toNativeSeparators(file);
        const QString what = shown.isEmpty() ? QStringLiteral("a file being completed") : shown.join(QLatin1Char('\n'));
        m_text->setText(QStringLiteral("Finishing before closing (at most %1 s more):\n%2").arg(secondsLeft).arg(what));
    }

private:
    QLabel *m_text;
};

} // namespace

void QuorvixX::startWriteRecovery(QWidget *reportTo)
{
    static bool started = false;
    if (std::exchange(started, true))
        return;
    QPointer<QWidget> guard(reportTo);
    auto noted = files_in_progress::note(QStringLiteral("repairing movies an earlier run left unfinished"));
    // A repair reads the whole movie: never on the UI thread.
    engine::runInBackground("write-recovery", [guard, noted] {
        const QList<engine::RecoveryNote> notes = engine::recoverInterruptedWrites();
        if (notes.isEmpty() || !QCoreApplication::instance())
            return;
        QMetaObject::invokeMethod(QCoreApplication::instance(), [guard, notes] { reportRecovery(guard.data(), notes); },
                                  Qt::QueuedConnection);
    });
}

bool QuorvixX::waitForFilesAtExit(int timeoutMs)
{
    const QDeadlineTimer deadline(std::max(0, timeoutMs));
    const QDeadlineTimer quiet(std::min(std::max(0, timeoutMs), kQuietWaitMs));
    std::unique_ptr<ExitNote> note;
    while (!engine::waitForBackgroundWork(int(std::min<qint64>(kPollMs, deadline.remainingTime())))) {
        if (deadline.hasExpired()) {
            const QStringList left = files_in_progress::current();
            qCWarning(lcControl).noquote() << "closing without waiting longer for:"
                                           << (left.isEmpty() ? QStringLiteral("a file being completed")
                                                              : left.join(QStringLiteral(", ")));
            return false;
        }
        if (!quiet.hasExpired() || !qobject_cast<QApplication *>(QCoreApplication::instance()))
            continue;
        if (!note) {
            note = std::make_unique<ExitNote>();
            note->show();
        }
        note->say(files_in_progress::current(), int((deadline.remainingTime() + 999) / 1000));
        // Only painting: the program is closing, nothing the user does should start anything now.
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    }
    // Sessions whose devices were closed in the background are handed back for deletion; no
    // event loop runs again to do it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return true;
}

} // namespace quorvix
