// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Shared helpers for the output tests: scratch filesystems and the ffmpeg/ffprobe checks.

#include <QByteArray>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <unistd.h>

namespace outputtest {

struct ToolResult
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

inline ToolResult runTool(const QString &program, const QStringList &args)
{
    QProcess process;
    process.start(program, args);
    ToolResult result;
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        result.err = "did not finish";
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// A tmpfs of the given size mounted on a folder for the lifetime of the object; mounted() is
// false where mounting is not permitted (not root, no namespace rights).
class ScratchMount
{
public:
    ScratchMount(const QString &folder, const QString &options)
        : m_folder(folder)
    {
        QDir().mkpath(folder);
        if (::geteuid() != 0)
            return;
        m_mounted = runTool(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"), options, QStringLiteral("tmpfs"), folder}).exitCode == 0;
    }
    ~ScratchMount()
    {
        if (m_mounted)
            runTool(QStringLiteral("umount"), {QStringLiteral("-l"), m_folder});
    }
    ScratchMount(const ScratchMount &) = delete;
    ScratchMount &operator=(const ScratchMount &) = delete;

    bool mounted() const { return m_mounted; }
    bool remountReadOnly()
    {
        return runTool(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,ro"), m_folder}).exitCode == 0;
    }

private:
    QString m_folder;
    bool m_mounted = false;
};

// Decodes every packet and treats any complaint as a failure.
inline QString strictDecodeErrors(const QString &file)
{
    const ToolResult r = runTool(QStringLiteral("ffmpeg"), {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-xerror"), QStringLiteral("-i"), file, QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")});
    if (r.exitCode == 0 && r.out.trimmed().isEmpty() && r.err.trimmed().isEmpty())
        return {};
    return QStringLiteral("exit %1: %2%3").arg(r.exitCode).arg(QString::fromLocal8Bit(r.out), QString::fromLocal8Bit(r.err));
}

// ffprobe's view of one stream ("v:0", "a:0"), frames counted by decoding.
inline QJsonObject probeStream(const QString &file, const QString &stream)
{
    const ToolResult r = runTool(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-count_frames"), QStringLiteral("-select_streams"), stream, QStringLiteral("-show_streams"), QStringLiteral("-of"), QStringLiteral("json"), file});
    const QJsonObject root = QJsonDocument::fromJson(r.out).object();
    const auto streams = root.value(QStringLiteral("streams")).toArray();
    return streams.isEmpty() ? QJsonObject{} : streams.first().toObject();
}

// Where the stream's last packet ends, in seconds: its real length, whatever the header says.
inline double streamEndSeconds(const QString &file, const QString &stream)
{
    const ToolResult r = runTool(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"), stream, QStringLiteral("-show_entries"), QStringLiteral("packet=pts_time,duration_time"), QStringLiteral("-of"), QStringLiteral("csv=p=0"), file});
    const QList<QByteArray> lines = r.out.trimmed().split('\n');
    const QList<QByteArray> last = lines.last().split(',');
    return last.size() == 2 ? last[0].toDouble() + last[1].toDouble() : -1.0;
}

inline qint64 decodedFrames(const QString &file)
{
    return probeStream(file, QStringLiteral("v:0")).value(QStringLiteral("nb_read_frames")).toString(QStringLiteral("-1")).toLongLong();
}

// What is wrong with a movie the engine wrote, or empty when it is whole: it decodes without an
// error, and its first video stream has `frames` frames of `codecName` at 1000000/66667 fps.
inline QString movieProblem(const QString &file, qint64 frames, const QString &codecName)
{
    const QString errors = strictDecodeErrors(file);
    if (!errors.isEmpty())
        return errors;
    const QJsonObject video = probeStream(file, QStringLiteral("v:0"));
    const QString codec = video.value(QStringLiteral("codec_name")).toString();
    const qint64 read = video.value(QStringLiteral("nb_read_frames")).toString().toLongLong();
    const QString rate = video.value(QStringLiteral("r_frame_rate")).toString();
    const QString average = video.value(QStringLiteral("avg_frame_rate")).toString();
    const QString expectedRate = QStringLiteral("1000000/66667");
    if (codec != codecName || read != frames || rate != expectedRate || average != expectedRate)
        return QStringLiteral("%1: %2, %3 frames at %4 (average %5); expected %6, %7 frames at %8")
            .arg(file, codec).arg(read).arg(rate, average, codecName).arg(frames).arg(expectedRate);
    return {};
}

} // namespace outputtest
