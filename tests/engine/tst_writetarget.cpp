#include "engine/output/moviewriter.h"
#include "engine/output/stillwriter.h"
#include "engine/output/writejournal.h"
#include "engine/output/writetarget.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quorvix::engine;
using writetarget_detail::isTempFileName;
using writetarget_detail::tempFileName;

namespace {

QImage frame(int width = 64, int height = 48)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(30, 120, 200));
    return image;
}

QStringList hiddenFiles(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral(".*")}, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

// A journal entry as a writer that died would have left it.
void leaveStaleEntry(const QString &kind, const QString &target, const QString &temp)
{
    QDir().mkpath(writeJournalFolder());
    QJsonObject entry{{QStringLiteral("kind"), kind},
                      {QStringLiteral("target"), target},
                      {QStringLiteral("temp"), QString::fromLatin1(QFile::encodeName(temp).toBase64())},
                      {QStringLiteral("pid"), 999999}};
    QFile file(writeJournalFolder() + QStringLiteral("/stale-%1.json").arg(qHash(target)));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(entry).toJson());
}

} // namespace

class TestWriteTarget : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        QVERIFY(m_state.isValid() && m_dir.isValid());
        qputenv("XDG_STATE_HOME", m_state.path().toLocal8Bit());
    }

    void tempNamesFitAnyAcceptedName_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<int>("nameMax");
        QTest::newRow("short") << QByteArray("a.jpg") << 255;
        QTest::newRow("255 ASCII") << QByteArray(251, 'x') + ".avi" << 255;
        QTest::newRow("255 bytes of two-byte characters") << QString(125, QChar(0xe9)).toUtf8() + "a.jpg" << 255;
        QTest::newRow("three-byte characters, 143-byte limit") << QString(60, QChar(0x65e5)).toUtf8() << 143;
    }
    void tempNamesFitAnyAcceptedName()
    {
        QFETCH(QByteArray, name);
        QFETCH(int, nameMax);
        const QByteArray temp = tempFileName(name, 0xdeadbeef, nameMax);
        QVERIFY2(temp.size() <= nameMax, temp.constData());
        QVERIFY(isTempFileName(temp));
        // Never a split character: the name decodes as UTF-8 without loss.
        QCOMPARE(QString::fromUtf8(temp).toUtf8(), temp);
        QVERIFY(!isTempFileName(name));
    }

    void stillWithLongestNameIsWritten()
    {
        const QString path = m_dir.filePath(QString(125, QChar(0xe9)) + QStringLiteral("a.jpg"));
        QCOMPARE(QFile::encodeName(QFileInfo(path).fileName()).size(), 255);
        QString error;
        QVERIFY2(writeStill(frame(), path, StillJpeg, 80, &error), qPrintable(error));
        QVERIFY(QFileInfo(path).size() > 0);
        QCOMPARE(hiddenFiles(m_dir.path()), QStringList());
    }

    void notRegularFilesAreRefusedAndKept()
    {
        const QString fifo = m_dir.filePath(QStringLiteral("pipe"));
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
        QString error;
        QVERIFY(!writeStill(frame(), fifo, StillJpeg, 80, &error));
        QVERIFY2(error.contains(fifo) && error.contains(QStringLiteral("FIFO")), qPrintable(error));
        MovieWriter movie;
        MovieParams params;
        params.path = fifo;
        params.width = 64;
        params.height = 48;
        QVERIFY(!movie.open(params, &error));
        struct stat st {};
        QVERIFY(::lstat(QFile::encodeName(fifo).constData(), &st) == 0 && S_ISFIFO(st.st_mode));
    }

    // A movie appears under its name only once it is complete, and nobody else may write that
    // name meanwhile: not a second movie, not a still.
    void oneWriterPerTarget()
    {
        const QString path = m_dir.filePath(QStringLiteral("movie.avi"));
        MovieParams params;
        params.path = path;
        params.width = 64;
        params.height = 48;
        MovieWriter first;
        QString error;
        QVERIFY2(first.open(params, &error), qPrintable(error));
        QVERIFY(first.appendVideo(frame()));
        QVERIFY(!QFileInfo::exists(path));

        MovieWriter second;
        QVERIFY(!second.open(params, &error));
        QVERIFY2(error.contains(QStringLiteral("being written by this program")), qPrintable(error));
        QVERIFY(!writeStill(frame(), path, StillBmp, 0, &error));
        // Another spelling of the same file meets the same claim.
        params.path = m_dir.path() + QStringLiteral("/./sub/../movie.avi");
        QDir(m_dir.path()).mkdir(QStringLiteral("sub"));
        QVERIFY(!second.open(params, &error));

        QVERIFY2(first.finish(&error), qPrintable(error));
        QVERIFY(QFileInfo(path).size() > 0);
        QCOMPARE(first.framesWritten(), 1);
        QCOMPARE(hiddenFiles(m_dir.path()), QStringList());
        QVERIFY2(writeStill(frame(), path + QStringLiteral(".jpg"), StillJpeg, 80, &error), qPrintable(error));
    }

    // The next start tidies up after writers that died, and leaves live ones alone.
    void recoveryRemovesDeadStillTempsOnly()
    {
        const QString target = m_dir.filePath(QStringLiteral("still.jpg"));
        const QString temp = m_dir.filePath(QString::fromUtf8(tempFileName("still.jpg", 1, 255)));
        QFile(temp).open(QIODevice::WriteOnly);
        leaveStaleEntry(QStringLiteral("still"), target, temp);

        // An entry whose writer is alive (it holds the lock) and one that points at a file that is
        // not ours: neither is touched.
        const QString liveTemp = m_dir.filePath(QString::fromUtf8(tempFileName("live.jpg", 2, 255)));
        QFile(liveTemp).open(QIODevice::WriteOnly);
        leaveStaleEntry(QStringLiteral("still"), m_dir.filePath(QStringLiteral("live.jpg")), liveTemp);
        const QString liveEntry = writeJournalFolder() + QStringLiteral("/stale-%1.json").arg(qHash(m_dir.filePath(QStringLiteral("live.jpg"))));
        const int liveFd = ::open(QFile::encodeName(liveEntry).constData(), O_RDWR);
        QVERIFY(liveFd >= 0 && ::flock(liveFd, LOCK_EX) == 0);
        const QString precious = m_dir.filePath(QStringLiteral("precious.txt"));
        QFile(precious).open(QIODevice::WriteOnly);
        leaveStaleEntry(QStringLiteral("still"), m_dir.filePath(QStringLiteral("x.jpg")), precious);

        recoverInterruptedWrites();
        QVERIFY(!QFileInfo::exists(temp));
        QVERIFY(QFileInfo::exists(liveTemp));
        QVERIFY(QFileInfo::exists(precious));
        QVERIFY(QFileInfo::exists(liveEntry));
        ::close(liveFd);
        recoverInterruptedWrites();
        QVERIFY(!QFileInfo::exists(liveTemp));
        QCOMPARE(QDir(writeJournalFolder()).entryList(QDir::Files), QStringList());
    }

    // A writer that finds the claim of one that died takes the name at once and leaves the dead
    // one's business (a repair may read a whole movie) to the start-up recovery.
    void staleClaimIsSetAsideForRecovery()
    {
        const QString target = m_dir.filePath(QStringLiteral("again.jpg"));
        const QString temp = m_dir.filePath(QString::fromUtf8(tempFileName("again.jpg", 3, 255)));
        QFile(temp).open(QIODevice::WriteOnly);
        const QByteArray key = QFile::encodeName(QFileInfo(m_dir.path()).canonicalFilePath() + QStringLiteral("/again.jpg"));
        const QString claim = writeJournalFolder() + QLatin1Char('/')
                              + QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(40))
                              + QStringLiteral(".json");
        QDir().mkpath(writeJournalFolder());
        QFile file(claim);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(QJsonObject{{QStringLiteral("kind"), QStringLiteral("still")},
                                             {QStringLiteral("target"), target},
                                             {QStringLiteral("temp"), QString::fromLatin1(QFile::encodeName(temp).toBase64())},
                                             {QStringLiteral("pid"), 999999}}).toJson());
        file.close();

        QString error;
        QVERIFY2(writeStill(frame(), target, StillJpeg, 80, &error), qPrintable(error));
        QVERIFY(QFileInfo::exists(temp)); // not this call's to remove
        QCOMPARE(QDir(writeJournalFolder()).entryList({QStringLiteral("*.stale-*.json")}, QDir::Files).size(), 1);
        recoverInterruptedWrites();
        QVERIFY(!QFileInfo::exists(temp));
        QCOMPARE(QDir(writeJournalFolder()).entryList(QDir::Files), QStringList());
    }

private:
    QTemporaryDir m_state;
    QTemporaryDir m_dir;
};

QTEST_GUILESS_MAIN(TestWriteTarget)
#include "tst_writetarget.moc"
