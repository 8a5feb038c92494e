// SPDX-License-Identifier: LGPL-2.1-or-later
#include "engine/util/workerthread.h"

#include <QLoggingCategory>

#include <exception>
#include <system_error>

#include <pthread.h>

// From warnings up unless turned on, as the engine's other categories.
Q_LOGGING_CATEGORY(lcWorker, "quorvix.engine.worker", QtWarningMsg)

namespace quorvix::engine {

WorkerThread::~WorkerThread()
{
    if (m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id()) {
        m_thread.detach();
        return;
    }
    stop();
}

bool WorkerThread::start(std::function<void(std::stop_token)> body, QString *error)
{
    stop();
    try {
        // The thread touches nothing of `this`: its body may destroy this object.
        m_thread = std::jthread([name = m_name, body = std::move(body)](std::stop_token stop) {
            // Linux limits thread names to 15 characters.
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            try {
                body(stop);
            } catch (const std::exception &e) {
                // A body reports its own failures; this only keeps a stray exception from
                // terminating the whole program.
                qCCritical(lcWorker, "%s: unexpected error: %s", name.c_str(), e.what());
            }
        });
    } catch (const std::system_error &e) {
        const QString text = QStringLiteral("Cannot start the %1 thread: %2")
                                 .arg(QString::fromStdString(m_name), QString::fromLocal8Bit(e.what()));
        qCDebug(lcWorker).noquote() << text;
        if (error)
            *error = text;
        return false;
    }
    return true;
}

} // namespace quorvix::engine
