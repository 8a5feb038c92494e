// SPDX-License-Identifier: LGPL-2.1-or-later
#include "engine/output/movie/moviewriter.h"
#include "engine/output/stills/stillwriter.h"
#include "engine/output/files/writejournal.h"
#include "engine/output/files/writetarget.h"
#include "engine/outputtesttools.h"

#include <QCryptographicHash>
#include <QDateTime>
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

// Runs the still and movie writers and the start-up recovery on real files in temporary folders. A
// write goes to a hidden temporary file beside its target, with an entry in the journal folder,
// and takes the target's name when complete. The helpers forge what a dead writer leaves, a
// temporary file and an entry, so that a test can call recoverInterruptedWrites() and compare the
// folders before and after. A lock held on a file is what marks its writer as alive. The tests
// share one state folder and one output folder, so what a test leaves there can change the
// listings a later one checks.
QImage frame(int width = 64, int height = 48)
{
    QImage image(width, height, QImage::Format_RGB32);
    // QImage leaves the pixels of a new image uninitialised, so the fill gives every frame the
    // same defined content.
    image.fill(QColor(30, 120, 200));
    return image;
}

// Temporary files are found by their leading dot, which also needs QDir::Hidden. An empty list
// means that no write left anything behind.
QStringList hiddenFiles(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral(".*")}, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

// Where an entry about `target` goes: a name of the kind the journal uses.
QString entryPathFor(const QString &target)
{
    // The name is 40 hex digits, the SHA-1 of the path as spelled. Two texts give two entries even
    // if they lead to the same file, which lets a test plant several entries for one target.
    return writeJournalFolder() + QLatin1Char('/')
           + QString::fromLatin1(QCryptographicHash::hash(target.toUtf8(), QCryptographicHash::Sha1).toHex()) + QStringLiteral(".json");
}

// The temporary path is stored as Base64 of its file system bytes, since a file name need not be
// valid text. The pid is the same in every forged entry, so a test makes a live writer by holding
// a lock and not by changing this number.
QJsonObject entryFor(const QString &kind, const QString &target, const QString &temp)
{
    return {{QStringLiteral("kind"), kind},
            {QStringLiteral("target"), target},
            {QStringLiteral("temp"), QString::fromLatin1(QFile::encodeName(temp).toBase64())},
            {QStringLiteral("pid"), 999999}};
}

void writeEntry(const QJsonObject &entry, const QString &where)
{
    QDir().mkpath(QFileInfo(where).absolutePath());
    QFile file(where);
    // QVERIFY returns only from this helper. On failure the test is marked as failed, but the
    // caller runs on.
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(entry).toJson());
}

// A journal entry as a writer that died would have left it.
void leaveStaleEntry(const QString &kind, const QString &target, const QString &temp)
{
    writeEntry(entryFor(kind, target, temp), entryPathFor(target));
}

QString inodeOf(const QString &path)
{
    // lstat() describes a symbolic link itself and not what it points to. If it fails, the zeroed
    // structure gives "0". The number is returned as text because a JSON double holds whole
    // numbers exactly only up to 2^53.
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return QString::number(quint64(st.st_ino));
}

QByteArray contentsOf(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened looks the same as an empty one, so callers that depend on the
    // content check that it is not empty.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A finished movie of `frames` frames, as bytes.
QByteArray movieBytes(const QString &scratch, int frames)
{
    MovieParams params;
    params.path = scratch;
    params.width = 64;
    params.height = 48;
    MovieWriter writer;
    if (!writer.open(params))
        return {};
    for (int i = 0; i < frames; ++i)
        writer.appendVideo(frame());
    // The bytes are read only after this call, because the movie has no file under its own name
    // until it is finished.
    writer.finish();
    const QByteArray bytes = contentsOf(scratch);
    QFile::remove(scratch);
    return bytes;
}

// What a movie writer that was killed leaves: its temporary file and its journal entry, which
// records the file's identity.
QString leaveDeadMovie(const QString &target, const QByteArray &bytes, quint32 tag)
{
    // The temporary file lies in the target's own folder. The tag goes into its name, so two dead
    // writers of one target leave two files.
    const QString temp = QFileInfo(target).absolutePath() + QLatin1Char('/')
                         + QString::fromUtf8(tempFileName(QFile::encodeName(QFileInfo(target).fileName()), tag, 255));
    QFile file(temp);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(bytes);
    file.close();
    QJsonObject entry = entryFor(QStringLiteral("movie"), target, temp);
    // Taken from the file just written, so the entry matches it. A test that wants a mismatch has
    // to put in another inode.
    entry.insert(QStringLiteral("tempInode"), inodeOf(temp));
    // The tag is part of the hashed text: for again.avi with tags 1 and 2 the second entry does
    // not overwrite the first.
    writeEntry(entry, entryPathFor(target + QString::number(tag)));
    return temp;
}

bool holdsLiveLock(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    // flock() locks belong to the open file and not to the process, so this fresh descriptor
    // collides even with a lock held by this same program. LOCK_NB makes the call fail instead of
    // waiting. Closing the descriptor drops the shared lock if it was granted.
    const bool held = fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) != 0;
    if (fd >= 0)
        ::close(fd);
    return held;
}

} // namespace

class TestWriteTarget : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        QVERIFY(m_state.isValid() && m_dir.isValid());
        // QtTest calls init() before each test function and each data row, so this also restores
        // the variable after a row that pointed it at another folder.
        qputenv("XDG_STATE_HOME", m_state.path().toLocal8Bit());
    }

    void tempNamesFitAnyAcceptedName_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<int>("nameMax");
        QTest::newRow("short") << QByteArray("a.jpg") << 255;
        // 251 letters and the four of ".avi" make 255 bytes, leaving no room for anything a
        // temporary name adds.
        QTest::newRow("255 ASCII") << QByteArray(251, 'x') + ".avi" << 255;
        // 125 characters of two bytes and five of one byte make 255 bytes, though only 130
        // characters. The limit counts bytes.
        QTest::newRow("255 bytes of two-byte characters") << QString(125, QChar(0xe9)).toUtf8() + "a.jpg" << 255;
        // 60 characters of three bytes make 180, so the name has to be cut, and 143 is not bound
        // to fall between two characters.
        QTest::newRow("three-byte characters, 143-byte limit") << QString(60, QChar(0x65e5)).toUtf8() << 143;
    }
    void tempNamesFitAnyAcceptedName()
    {
        QFETCH(QByteArray, name);
        QFETCH(int, nameMax);
        const QByteArray temp = tempFileName(name, 0xdeadbeef, nameMax);
        QVERIFY2(temp.size() <= nameMax, temp.constData());
        QVERIFY(isTempFileName(temp));
        QVERIFY(writetarget_detail::isTempFileNameFor(temp, name, nameMax));
        // For "a.jpg" this is 1 + 5 + 16 = 22, well below 255, so the stem is kept whole and must
        // not match "a.jpgx". For a 255-byte name it is 272: the stem is cut, two long names may
        // share it, and nothing is asserted.
        if (1 + name.size() + 16 <= nameMax) // not shortened: another name's stem never matches
            QVERIFY(!writetarget_detail::isTempFileNameFor(temp, name + "x", nameMax));
        // Never a split character: the name decodes as UTF-8 without loss.
        QCOMPARE(QString::fromUtf8(temp).toUtf8(), temp);
        QVERIFY(!isTempFileName(name));
    }

    void stillWithLongestNameIsWritten()
    {
        const QString path = m_dir.filePath(QString(125, QChar(0xe9)) + QStringLiteral("a.jpg"));
        // Confirms that the name really is at the limit in the file system's encoding. Otherwise
        // the test would pass without reaching the case.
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
        // The message has to name both the path and the kind of file.
        QVERIFY2(error.contains(fifo) && error.contains(QStringLiteral("FIFO")), qPrintable(error));
        MovieWriter movie;
        MovieParams params;
        params.path = fifo;
        params.width = 64;
        params.height = 48;
        QVERIFY(!movie.open(params, &error));
        struct stat st {};
        // Still a FIFO: the refused writers neither removed it nor renamed a regular file over it.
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
        // The frame has gone to the hidden file, and nothing shows under the movie's name yet.
        QVERIFY(!QFileInfo::exists(path));

        MovieWriter second;
        QVERIFY(!second.open(params, &error));
        QVERIFY2(error.contains(QStringLiteral("being written by this program")), qPrintable(error));
        // The claim is on the name, so a still is refused too, whatever its format.
        QVERIFY(!writeStill(frame(), path, StillBmp, 0, &error));
        // Another spelling of the same file meets the same claim.
        params.path = m_dir.path() + QStringLiteral("/./sub/../movie.avi");
        // The folder must exist, or the path through sub/.. would lead nowhere and open() could
        // fail for that reason instead.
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
        // The unnamed QFile creates an empty file and closes it at the end of the statement.
        QFile(temp).open(QIODevice::WriteOnly);
        leaveStaleEntry(QStringLiteral("still"), target, temp);

        // An entry whose writer is alive (it holds the lock) and one that points at a file that is
        // not ours: neither is touched.
        const QString liveTemp = m_dir.filePath(QString::fromUtf8(tempFileName("live.jpg", 2, 255)));
        QFile(liveTemp).open(QIODevice::WriteOnly);
        // This entry has the same form as the dead one. Only the lock taken on it below makes its
        // writer count as alive.
        leaveStaleEntry(QStringLiteral("still"), m_dir.filePath(QStringLiteral("live.jpg")), liveTemp);
        const QString liveEntry = entryPathFor(m_dir.filePath(QStringLiteral("live.jpg")));
        const int liveFd = ::open(QFile::encodeName(liveEntry).constData(), O_RDWR);
        // The lock lasts until liveFd is closed, so it covers the first recovery and not the
        // second.
        QVERIFY(liveFd >= 0 && ::flock(liveFd, LOCK_EX) == 0);
        const QString precious = m_dir.filePath(QStringLiteral("precious.txt"));
        // The name is not that of a temporary file, which is what must keep the recovery away from
        // it.
        QFile(precious).open(QIODevice::WriteOnly);
        leaveStaleEntry(QStringLiteral("still"), m_dir.filePath(QStringLiteral("x.jpg")), precious);

        recoverInterruptedWrites();
        QVERIFY(!QFileInfo::exists(temp));
        QVERIFY(QFileInfo::exists(liveTemp));
        QVERIFY(QFileInfo::exists(precious));
        QVERIFY(QFileInfo::exists(liveEntry));
        ::close(liveFd);
        recoverInterruptedWrites();
        // With the lock gone, the same entry now belongs to a dead writer and its file is removed.
        QVERIFY(!QFileInfo::exists(liveTemp));
        // The entry that named precious.txt is dropped as well, though the file it named was kept.
        QCOMPARE(QDir(writeJournalFolder()).entryList(QDir::Files), QStringList());
    }

    // A writer that finds the claim of one that died takes the name at once and leaves the dead
    // one's business (a repair may read a whole movie) to the start-up recovery.
    void staleClaimIsSetAsideForRecovery()
    {
        const QString target = m_dir.filePath(QStringLiteral("again.jpg"));
        const QString temp = m_dir.filePath(QString::fromUtf8(tempFileName("again.jpg", 3, 255)));
        QFile(temp).open(QIODevice::WriteOnly);
        struct stat folder {};
        // A claim is named after the folder's device and inode plus the file name, so it is the
        // same whatever path leads to the folder. The test has to build that name exactly, or the
        // writer would not meet the claim.
        QVERIFY(::stat(QFile::encodeName(m_dir.path()).constData(), &folder) == 0);
        const QString claim = writeJournalFolder() + QLatin1Char('/')
                              + QString::fromLatin1(writetarget_detail::claimFileName(folder.st_dev, folder.st_ino, "again.jpg"));
        QDir().mkpath(writeJournalFolder());
        QFile file(claim);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(QJsonObject{{QStringLiteral("kind"), QStringLiteral("still")},
                                             {QStringLiteral("target"), target},
                                             {QStringLiteral("temp"), QString::fromLatin1(QFile::encodeName(temp).toBase64())},
                                             {QStringLiteral("pid"), 999999}}).toJson());
        // Closing puts the entry on disk before the writer looks at it. No lock is held on it, so
        // its writer counts as dead.
        file.close();

        QString error;
        QVERIFY2(writeStill(frame(), target, StillJpeg, 80, &error), qPrintable(error));
        QVERIFY(QFileInfo::exists(temp)); // not this call's to remove
        // The old claim has been renamed and not deleted. It still names the temporary file, which
        // is how the recovery finds it below.
        QCOMPARE(QDir(writeJournalFolder()).entryList({QStringLiteral("*.stale-*.json")}, QDir::Files).size(), 1);
        recoverInterruptedWrites();
        QVERIFY(!QFileInfo::exists(temp));
        QCOMPARE(QDir(writeJournalFolder()).entryList(QDir::Files), QStringList());
    }

    // A recovered movie never takes the plain name: the same command run again after a crash
    // would record over it. Two crashes and an older file of that name: all three are kept.
    void recoveredMoviesAreKeptBesideTheName_data()
    {
        QTest::addColumn<bool>("older");
        QTest::newRow("name free") << false;
        QTest::newRow("an older file has the name") << true;
    }
    void recoveredMoviesAreKeptBesideTheName()
    {
        QFETCH(bool, older);
        const QString target = m_dir.filePath(QStringLiteral("again.avi"));
        // Movies of 2, 3 and 4 frames differ in their bytes, so each saved file can be traced to
        // its source. The scratch name can be reused because movieBytes() removes the file.
        const QByteArray previous = movieBytes(m_dir.filePath(QStringLiteral("scratch.avi")), 2);
        const QByteArray first = movieBytes(m_dir.filePath(QStringLiteral("scratch.avi")), 3);
        const QByteArray second = movieBytes(m_dir.filePath(QStringLiteral("scratch.avi")), 4);
        QVERIFY(!previous.isEmpty() && !first.isEmpty() && !second.isEmpty());
        if (older) {
            QFile file(target);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(previous);
        }
        QVERIFY(!leaveDeadMovie(target, first, 1).isEmpty());
        QVERIFY(!leaveDeadMovie(target, second, 2).isEmpty());

        const QList<RecoveryNote> notes = recoverInterruptedWrites();
        QCOMPARE(notes.size(), 2);
        QStringList saved;
        for (const RecoveryNote &note : notes) {
            // The user has to learn where the movie went, so the message must contain the saved
            // path.
            QVERIFY2(!note.problem && note.message.contains(note.savedAs), qPrintable(note.message));
            saved << QFileInfo(note.savedAs).fileName();
        }
        saved.sort();
        // After sorting, "(recovered 2)" comes first, because a space sorts before a closing
        // bracket.
        QCOMPARE(saved, (QStringList{QStringLiteral("again (recovered 2).avi"), QStringLiteral("again (recovered).avi")}));
        // The plain name is taken only if the older file had it before; the recovery leaves it
        // free otherwise.
        QCOMPARE(QFileInfo::exists(target), older);
        if (older)
            QCOMPARE(contentsOf(target), previous);
        const QByteArray a = contentsOf(m_dir.filePath(QStringLiteral("again (recovered).avi")));
        const QByteArray b = contentsOf(m_dir.filePath(QStringLiteral("again (recovered 2).avi")));
        // The order in which entries are handled is not fixed, so either movie may get the
        // unnumbered name. Both must be there in full.
        QVERIFY((a == first && b == second) || (a == second && b == first));
        QCOMPARE(hiddenFiles(m_dir.path()), QStringList());
        QCOMPARE(QDir(writeJournalFolder()).entryList(QDir::Files), QStringList());
        // The next row uses the same folder. Files left here would occupy the "(recovered)" names
        // and shift the numbers it expects.
        for (const QString &name : QDir(m_dir.path()).entryList(QDir::Files))
            QFile::remove(m_dir.filePath(name));
    }

    // Entries that would send the recovery where it has no business: it removes and renames
    // nothing, whatever they say.
    void recoveryIgnoresEntriesThatAreNotItsOwn_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("relative paths") << QStringLiteral("relative");
        QTest::newRow("a .. in the path") << QStringLiteral("dotdot");
        QTest::newRow("temporary file is a symbolic link") << QStringLiteral("symlink");
        QTest::newRow("another file's inode") << QStringLiteral("inode");
        QTest::newRow("folder reached through a link") << QStringLiteral("linkedfolder");
        QTest::newRow("not a temporary name") << QStringLiteral("name");
    }
    void recoveryIgnoresEntriesThatAreNotItsOwn()
    {
        QFETCH(QString, change);
        QTemporaryDir scratch;
        const QString folder = scratch.path();
        const QString target = folder + QStringLiteral("/m.avi");
        QString temp = folder + QLatin1Char('/') + QString::fromUtf8(tempFileName("m.avi", 7, 255));
        const QString precious = folder + QStringLiteral("/precious.avi");
        const QByteArray bytes = movieBytes(folder + QStringLiteral("/scratch.avi"), 2);
        {
            QFile file(precious);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(bytes);
        }
        // The entry starts out correct and each row spoils one thing, so the row shows which rule
        // turned it down.
        QString entryTarget = target;
        QString entryTemp = temp;
        QString inode;
        if (change == QLatin1String("symlink")) {
            // The entry gets no inode here, so a mismatch of inodes cannot be what stops the
            // recovery.
            QVERIFY(QFile::link(precious, temp));
        } else {
            QVERIFY(QFile::copy(precious, temp));
            inode = inodeOf(temp);
        }
        if (change == QLatin1String("relative")) {
            // With this as the current folder the relative names lead to real files. Otherwise the
            // recovery would find nothing and the row would prove nothing.
            QDir::setCurrent(folder);
            entryTarget = QStringLiteral("m.avi");
            entryTemp = QFileInfo(temp).fileName();
        } else if (change == QLatin1String("dotdot")) {
            // Goes up and back down into the same folder, so the path is valid and only its form
            // is at fault.
            entryTarget = folder + QStringLiteral("/../") + QFileInfo(folder).fileName() + QStringLiteral("/m.avi");
            entryTemp = QFileInfo(entryTarget).path() + QLatin1Char('/') + QFileInfo(temp).fileName();
        } else if (change == QLatin1String("inode")) {
            // The temporary file exists under a proper name, but the entry records the inode of
            // precious.avi.
            inode = inodeOf(precious);
        } else if (change == QLatin1String("linkedfolder")) {
            QVERIFY(QFile::link(folder, m_dir.filePath(QStringLiteral("link"))));
            entryTarget = m_dir.filePath(QStringLiteral("link/m.avi"));
            entryTemp = m_dir.filePath(QStringLiteral("link/")) + QFileInfo(temp).fileName();
        } else if (change == QLatin1String("name")) {
            // The inode is made to match precious.avi too, so only the file's name can speak
            // against it.
            entryTemp = precious;
            inode = inodeOf(precious);
        }
        QJsonObject entry = entryFor(QStringLiteral("movie"), entryTarget, entryTemp);
        if (!inode.isEmpty())
            entry.insert(QStringLiteral("tempInode"), inode);
        // Filed under a proper journal name, so the recovery does read the entry and has to judge
        // it by its content.
        writeEntry(entry, entryPathFor(target));
        // Taken after all files are in place. Hidden files are included, because the temporary
        // file is one of them.
        const QStringList before = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);

        recoverInterruptedWrites();
        // The scratch folder is deleted when the test ends, so it must not stay the current
        // folder.
        QDir::setCurrent(QDir::rootPath());
        QFile::remove(m_dir.filePath(QStringLiteral("link")));
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System), before);
        // The listing compares names only. This shows that the content was not replaced under the
        // same name.
        QCOMPARE(contentsOf(precious), bytes);
        // Whether the recovery keeps or drops such an entry is left open here. It is removed
        // because later tests expect an empty journal.
        QFile::remove(entryPathFor(target));
    }

    // A movie on a disk that is not mounted yet at the next start (a USB disk after a power cut)
    // is not given up: its entry waits, for a month.
    void entryWaitsForItsFolder()
    {
        const QString target = QStringLiteral("/quorvix-disk-not-mounted/m.avi");
        const QString temp = QStringLiteral("/quorvix-disk-not-mounted/") + QString::fromUtf8(tempFileName("m.avi", 5, 255));
        // One day is inside the waiting time and 40 days is past it. The 40-day round comes last,
        // so its removal also leaves the journal clean.
        for (const int daysAgo : {1, 40}) {
            QJsonObject entry = entryFor(QStringLiteral("movie"), target, temp);
            entry.insert(QStringLiteral("started"), QDateTime::currentDateTimeUtc().addDays(-daysAgo).toString(Qt::ISODate));
            writeEntry(entry, entryPathFor(target));
            recoverInterruptedWrites();
            QCOMPARE(QFileInfo::exists(entryPathFor(target)), daysAgo < 30);
        }
    }

    // The journal folder and what else lies there are not the recovery's to delete.
    void recoveryKeepsWhatItDidNotWrite()
    {
        QTemporaryDir elsewhere;
        const QString prefs = elsewhere.filePath(QStringLiteral("prefs.json"));
        const QString still = m_dir.filePath(QStringLiteral("s.jpg"));
        const QString stillTemp = m_dir.filePath(QString::fromUtf8(tempFileName("s.jpg", 9, 255)));
        QFile(stillTemp).open(QIODevice::WriteOnly);
        QFile(prefs).open(QIODevice::WriteOnly);
        // The journal folder is a link to a folder of somebody else's, holding what looks like an
        // entry of ours.
        QDir(writeJournalFolder()).removeRecursively();
        QDir().mkpath(QFileInfo(writeJournalFolder()).absolutePath());
        QVERIFY(QFile::link(elsewhere.path(), writeJournalFolder()));
        // Forty letters and .json have the shape of a journal name, and the entry names a real
        // dead temporary file. Only the link in place of the journal folder should hold the
        // recovery back.
        writeEntry(entryFor(QStringLiteral("still"), still, stillTemp), elsewhere.filePath(QStringLiteral("%1.json").arg(QString(40, QLatin1Char('a')))));
        recoverInterruptedWrites();
        QVERIFY(QFileInfo::exists(prefs));
        QVERIFY(QFileInfo::exists(stillTemp));
        // Removes the link and not the folder it points to.
        QVERIFY(QFile::remove(writeJournalFolder()));

        // In a real journal folder: a file that is not an entry stays.
        QDir().mkpath(writeJournalFolder());
        const QString settings = writeJournalFolder() + QStringLiteral("/settings.json");
        // The content is that of a valid entry, so it is the file's name that marks it as none of
        // ours.
        writeEntry(entryFor(QStringLiteral("still"), still, stillTemp), settings);
        recoverInterruptedWrites();
        QVERIFY(QFileInfo::exists(settings));
        QVERIFY(QFileInfo::exists(stillTemp));
        QFile::remove(settings);
        QFile::remove(stillTemp);
    }

    // An entry naming the temporary file of a write in progress (a leftover, or planted) does not
    // let the recovery delete or rename it: the live writer's lock on the file says no.
    void recoveryLeavesLiveFilesAlone_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("still") << QStringLiteral("still");
        QTest::newRow("movie") << QStringLiteral("movie");
    }
    void recoveryLeavesLiveFilesAlone()
    {
        QFETCH(QString, kind);
        const QString path = m_dir.filePath(QStringLiteral("live.avi"));
        MovieParams params;
        params.path = path;
        params.width = 64;
        params.height = 48;
        MovieWriter writer;
        QString error;
        QVERIFY2(writer.open(params, &error), qPrintable(error));
        QVERIFY(writer.appendVideo(frame()));
        // The writer chooses the name of its temporary file, so the test finds it by listing.
        // Exactly one hidden file must be there for this to work.
        const QStringList temps = hiddenFiles(m_dir.path());
        QCOMPARE(temps.size(), 1);
        const QString temp = m_dir.filePath(temps.first());
        QVERIFY(holdsLiveLock(temp));
        QJsonObject entry = entryFor(kind, path, temp);
        // Path, name and inode are all correct, so nothing but the lock on the file itself can
        // stop the recovery.
        entry.insert(QStringLiteral("tempInode"), inodeOf(temp));
        // Adding the kind to the hashed text gives the planted entry a file of its own. Nobody
        // holds a lock on it, so it looks like a dead writer's.
        writeEntry(entry, entryPathFor(path + kind));

        recoverInterruptedWrites();
        QVERIFY(QFileInfo::exists(temp));
        QVERIFY(!QFileInfo::exists(path));
        // The writer can go on after the recovery has run, and both frames end up in the finished
        // movie.
        QVERIFY(writer.appendVideo(frame()));
        QVERIFY2(writer.finish(&error), qPrintable(error));
        QCOMPARE(writer.savedPath(), path);
        QCOMPARE(writer.framesWritten(), 2);
        // The planted entry goes once its file is gone.
        recoverInterruptedWrites();
        QCOMPARE(QDir(writeJournalFolder()).entryList(QDir::Files), QStringList());
        QFile::remove(path);
    }

    // One writer per file, whichever path or journal reaches it.
    void oneWriterWhateverThePath_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("another state folder") << QStringLiteral("state");
        QTest::newRow("a linked folder") << QStringLiteral("link");
        QTest::newRow("a bind mount") << QStringLiteral("bind");
    }
    void oneWriterWhateverThePath()
    {
        QFETCH(QString, how);
        const QString real = m_dir.filePath(QStringLiteral("real"));
        QDir().mkpath(real);
        MovieParams params;
        params.path = real + QStringLiteral("/out.avi");
        params.width = 64;
        params.height = 48;
        MovieWriter first;
        QString error;
        QVERIFY2(first.open(params, &error), qPrintable(error));
        QVERIFY(first.appendVideo(frame()));

        QTemporaryDir otherState;
        QString second = params.path;
        const QString view = m_dir.filePath(QStringLiteral("view"));
        bool mounted = false;
        if (how == QLatin1String("state")) {
            // The second writer now uses another journal folder and cannot see the first one's
            // entry there. The movie stays open under the old setting.
            qputenv("XDG_STATE_HOME", otherState.path().toLocal8Bit());
        } else if (how == QLatin1String("link")) {
            QVERIFY(QFile::link(real, view));
            second = view + QStringLiteral("/out.avi");
        } else {
            QDir().mkpath(view);
            // Mounting needs root. If it fails, mounted stays false and the checks below are left
            // out, but the first movie is still finished and the folders are cleared.
            mounted = ::geteuid() == 0 && outputtest::runTool(QStringLiteral("mount"), {QStringLiteral("--bind"), real, view}).exitCode == 0;
            second = view + QStringLiteral("/out.avi");
            // Different journals as well: only the file's own folder can tell.
            qputenv("XDG_STATE_HOME", otherState.path().toLocal8Bit());
        }
        if (how != QLatin1String("bind") || mounted) {
            MovieWriter other;
            MovieParams otherParams = params;
            otherParams.path = second;
            QVERIFY(!other.open(otherParams, &error));
            // Matches only the common part of the message, as the other writer is not always found
            // in the same way.
            QVERIFY2(error.contains(QStringLiteral("being written")), qPrintable(error));
            QVERIFY(!writeStill(frame(), second, StillBmp, 0, &error));
        }
        QVERIFY2(first.finish(&error), qPrintable(error));
        QCOMPARE(first.framesWritten(), 1);
        // The mount must go before the folders are cleared, or removing the view would delete the
        // files in the real folder.
        if (mounted)
            outputtest::runTool(QStringLiteral("umount"), {view});
        // Takes away the link in that row. For a real folder the call fails and the next line
        // removes it.
        QFile::remove(view);
        QDir(view).removeRecursively();
        QDir(real).removeRecursively();
        // Comes last because QSKIP returns at once, and the cleaning above has to happen first.
        if (how == QLatin1String("bind") && !mounted)
            QSKIP("a bind mount needs root");
    }

    // The movie stays with its folder: moved, it is saved inside it under its name; removed, the
    // message says nothing was kept rather than naming a file that does not exist.
    void movieFollowsItsFolder()
    {
        const QString sub = m_dir.filePath(QStringLiteral("sub"));
        const QString moved = m_dir.filePath(QStringLiteral("moved"));
        for (const bool remove : {false, true}) {
            QDir().mkpath(sub);
            MovieParams params;
            params.path = sub + QStringLiteral("/out.avi");
            params.width = 64;
            params.height = 48;
            MovieWriter writer;
            QString error;
            QVERIFY2(writer.open(params, &error), qPrintable(error));
            QVERIFY(writer.appendVideo(frame()));
            // The writer has its file open at this moment. On Linux an open file outlives the loss
            // of its path, so the next frame can still be appended in both rounds.
            if (remove)
                QVERIFY(QDir(sub).removeRecursively());
            else
                QVERIFY(QDir().rename(sub, moved));
            QVERIFY(writer.appendVideo(frame()));
            const bool ok = writer.finish(&error);
            if (remove) {
                QVERIFY(!ok);
                // The message must say that the folder was removed and must not promise a file
                // that was kept.
                QVERIFY2(error.contains(QStringLiteral("removed")) && !error.contains(QStringLiteral("kept as")), qPrintable(error));
                QVERIFY(writer.savedPath().isEmpty());
            } else {
                QVERIFY2(ok, qPrintable(error));
                // The path reported is where the movie is now, not the one it was opened with.
                QCOMPARE(writer.savedPath(), moved + QStringLiteral("/out.avi"));
                QVERIFY(QFileInfo(moved + QStringLiteral("/out.avi")).size() > 0);
                QCOMPARE(hiddenFiles(moved), QStringList());
                QVERIFY(QDir(moved).removeRecursively());
            }
            // Success and failure both end the entry, so nothing is left for the next start to
            // work on.
            QCOMPARE(QDir(writeJournalFolder()).entryList(QDir::Files), QStringList());
        }
    }

    // A movie closed without a frame (frame-by-frame opened and closed) leaves an existing file
    // byte-identical and makes no empty one.
    void movieWithoutFramesLeavesTheTargetAlone()
    {
        const QString path = m_dir.filePath(QStringLiteral("fbf.avi"));
        const QByteArray existing = movieBytes(m_dir.filePath(QStringLiteral("scratch.avi")), 4);
        // The first round has a file to protect. The second has none, and none may appear.
        for (const bool exists : {true, false}) {
            if (exists) {
                QFile file(path);
                QVERIFY(file.open(QIODevice::WriteOnly));
                file.write(existing);
            }
            MovieParams params;
            params.path = path;
            params.width = 64;
            params.height = 48;
            MovieWriter writer;
            QString error;
            QVERIFY2(writer.open(params, &error), qPrintable(error));
            // Finishing without a frame is not an error: the call succeeds and the empty saved
            // path says that nothing was written.
            QVERIFY2(writer.finish(&error), qPrintable(error));
            QCOMPARE(writer.savedPath(), QString());
            QCOMPARE(QFileInfo::exists(path), exists);
            if (exists)
                QCOMPARE(contentsOf(path), existing);
            QCOMPARE(hiddenFiles(m_dir.path()), QStringList());
            QFile::remove(path);
        }
    }

private:
    // Both folders are made with the test object and deleted with it, so they last across all the
    // tests of a run.
    QTemporaryDir m_state;
    QTemporaryDir m_dir;
};

// Gives the tests a QCoreApplication but no GUI. QImage works without one, so no display is
// needed.
QTEST_GUILESS_MAIN(TestWriteTarget)
#include "tst_writetarget.moc"
