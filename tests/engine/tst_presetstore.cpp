// SPDX-License-Identifier: LGPL-2.1-or-later
#include "engine/output/presets/capturepreset.h"
#include "engine/output/presets/presetstore.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quorvix::engine;
using Status = PresetStore::Status;

// Checks a store that keeps numbered preset slots as JSON in a file for each key, looking at what
// lies on disk as well as at what the calls return. Tests that save do so in a temporary folder
// and compare loaded objects, statuses and the list of files left behind. Where a second process
// is needed, a forked child does the work and sends back a text, empty for success, which the
// parent turns into a test result. That text has to be collected before the parent relies on what
// the child did. The metatype declaration lets the status enum travel through the data tables as a
// column.
Q_DECLARE_METATYPE(quorvix::engine::PresetStore::Status)

namespace {

// Only the exposure differs between calls, so the number read back tells which save a slot holds.
// The nested compression object also makes the comparisons cover more than flat values.
QJsonObject preset(int exposure)
{
    return QJsonObject{{QStringLiteral("format"), QStringLiteral("YUY2 640x480")},
                       {QStringLiteral("compression"), QJsonObject{{QStringLiteral("codec"), QStringLiteral("mjpeg")}, {QStringLiteral("quality"), 80}}},
                       {QStringLiteral("exposure"), exposure}};
}

// Everything below the store's folder, to prove nothing lands elsewhere.
QStringList filesUnder(const QString &root)
{
    QStringList files;
    QDir dir(root);
    // Hidden entries are listed so that a leftover dot file counts as a leftover. Without
    // NoDotAndDotDot the recursion would enter "." again and again and not end.
    for (const QFileInfo &info : dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
        if (info.isDir())
            files << filesUnder(info.filePath());
        else
            files << info.filePath();
    }
    return files;
}

// A process of its own for `work`, which returns what went wrong (empty: nothing). Lets a test
// race another process for the store, or change what only that process sees (its user, its
// mounts) without touching the test's own.
class Child
{
public:
    // The work runs inside the constructor on the child's side of the fork, and the parent's side
    // returns at once with the pid and the read end of the pipe. If the pipe or the fork fails,
    // m_pid stays or becomes -1 and result() reports it.
    explicit Child(const std::function<QString()> &work)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(fds[0]);
            const QByteArray report = work().toUtf8();
            // _exit ends the child here without unwinding the test's stack. A normal return would
            // run the rest of the test a second time, and destructors such as QTemporaryDir's
            // would delete a folder the parent still uses. A short write gives exit code 1, which
            // result() adds to the report.
            const ssize_t written = ::write(fds[1], report.constData(), size_t(report.size()));
            ::_exit(written == report.size() ? 0 : 1);
        }
        ::close(fds[1]);
        // The parent has closed its copy of the write end just before this. While that copy was
        // open, the read loop in result() would wait for an end of file that could not come.
        m_fd = fds[0];
    }
    // A test that failed half-way must not wait for a child that waits for it.
    ~Child()
    {
        if (m_pid > 0)
            ::kill(m_pid, SIGKILL);
        // After the kill this still closes the pipe and reaps the process, so that no zombie is
        // left. When result() has been called already, m_pid is 0 and both steps do nothing.
        result();
    }

    pid_t pid() const { return m_pid; }

    // What the child reported, once it has exited.
    QString result()
    {
        // Zero means collected: later calls return the stored text and do not touch the closed
        // descriptor or a pid the system may have given to another process.
        if (m_pid <= 0)
            return m_pid < 0 ? QStringLiteral("fork failed") : m_result;
        QByteArray report;
        char buffer[512];
        ssize_t n;
        // The pipe is drained before waitpid. The other way round, a report larger than the pipe's
        // buffer would block the child in write while the parent waited for it to exit.
        while ((n = ::read(m_fd, buffer, sizeof buffer)) > 0)
            report.append(buffer, n);
        ::close(m_fd);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = 0;
        m_result = QString::fromUtf8(report);
        // A crash or a kill leaves an empty report, which would read as success, so an abnormal
        // end is added to the text. The number is the raw wait status: exit code 1 shows as 256,
        // SIGKILL as 9.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            m_result += QStringLiteral(" (the child ended with status %1)").arg(status);
        return m_result;
    }

private:
    // Above 0 while a child is to be collected, 0 once it has been, and -1 when none was started.
    pid_t m_pid = -1;
    int m_fd = -1;
    QString m_result;
};

// Saves `count` times in a row to `slot` and checks after each save that it stuck and that the
// other process's slot never went back to an older value (a lost update).
QString saveInTurn(const QString &folder, int slot, int otherSlot, int count)
{
    PresetStore store(folder);
    // The same -1 that toInt gives for a slot not yet written, so the first rounds pass while the
    // other process has saved nothing.
    int lastOther = -1;
    for (int i = 0; i < count; ++i) {
        const PresetStore::Result saved = store.save(QStringLiteral("k"), slot, preset(i));
        if (!saved.ok())
            return QStringLiteral("save %1 of slot %2: %3").arg(i).arg(slot).arg(saved.error);
        const int mine = store.load(QStringLiteral("k"), slot).preset.value(QStringLiteral("exposure")).toInt(-1);
        // Both slots live in the same file, so a save has to carry the other slot over. If this
        // process read the file before the other saved 5 and wrote it back after, the other slot
        // would fall from 5 to 4, and other < lastOther catches that.
        const int other = store.load(QStringLiteral("k"), otherSlot).preset.value(QStringLiteral("exposure")).toInt(-1);
        if (mine != i || other < lastOther)
            return QStringLiteral("slot %1 after save %2 holds %3, the other slot went from %4 to %5")
                .arg(slot).arg(i).arg(mine).arg(lastOther).arg(other);
        lastOther = other;
    }
    return {};
}

} // namespace

class TestPresetStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void defaultsToUserConfig();
    void roundTripAndIndependentSlots();
    void loadErrors_data();
    void loadErrors();
    void hostileKeys_data();
    void hostileKeys();
    void twoProcessesSaveInTurn();
    void leftLockFilesDoNotBlock_data();
    void leftLockFilesDoNotBlock();
    void liveHolderIsNamedAndItsLockDiesWithIt();
    void writeRefusals_data();
    void writeRefusals();
    void keepCameraJpegKeptAndOlderPresetsLoad();
};

void TestPresetStore::defaultsToUserConfig()
{
    // Asking QStandardPaths for the expected folder, instead of spelling it out, keeps the test
    // right when XDG_CONFIG_HOME points elsewhere.
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    QCOMPARE(PresetStore().folder(), config + QStringLiteral("/quorvix/presets"));
}

void TestPresetStore::roundTripAndIndependentSlots()
{
    QTemporaryDir dir;
    {
        // This store goes out of scope before the checks, so what the second one loads has to come
        // from the disk and not from anything kept in memory.
        PresetStore store(dir.path());
        QVERIFY(store.save(QStringLiteral("app.one"), 0, preset(1)).ok());
        QVERIFY(store.save(QStringLiteral("app.one"), 9, preset(9)).ok());
        QVERIFY(store.save(QStringLiteral("app.two"), 0, preset(20)).ok());
        QVERIFY(store.save(QStringLiteral("app.one"), 0, preset(100)).ok()); // overwrite keeps slot 9
    }
    PresetStore reopened(dir.path());
    QCOMPARE(reopened.load(QStringLiteral("app.one"), 0).preset, preset(100));
    QCOMPARE(reopened.load(QStringLiteral("app.one"), 9).preset, preset(9));
    QCOMPARE(reopened.load(QStringLiteral("app.two"), 0).preset, preset(20));
    // Slot 0 was saved twice and is listed once. The key app.two also has a slot 0, which does not
    // show up here.
    QCOMPARE(reopened.usedSlots(QStringLiteral("app.one")), QList<int>({0, 9}));
    QVERIFY(reopened.remove(QStringLiteral("app.one"), 0).ok());
    QCOMPARE(reopened.load(QStringLiteral("app.one"), 0).status, Status::EmptySlot);
    QCOMPARE(reopened.load(QStringLiteral("app.one"), 9).preset, preset(9));
    // Only the store files (and their lock files' absence) remain: no temporaries.
    for (const QString &file : filesUnder(dir.path()))
        QVERIFY2(file.endsWith(QStringLiteral(".json")), qPrintable(file));
}

void TestPresetStore::loadErrors_data()
{
    // A row with the contents "dir" is a marker and not file data: loadErrors() then makes a
    // folder at the store file's path, which cannot be read as a file.
    QTest::addColumn<QByteArray>("storeContents"); // empty: no store file
    QTest::addColumn<int>("slot");
    QTest::addColumn<Status>("status");
    QTest::addColumn<QString>("reason");
    const QByteArray valid = "{\"version\":1,\"key\":\"k\",\"slots\":{\"2\":{\"a\":1}}}";
    QTest::newRow("empty slot, no store") << QByteArray() << 3 << Status::EmptySlot << "empty";
    QTest::newRow("empty slot") << valid << 3 << Status::EmptySlot << "empty";
    // Slots run from 0 to 9, so -1 and 10 are the nearest values on either side that have to be
    // refused.
    QTest::newRow("slot -1") << valid << -1 << Status::InvalidSlot << "outside";
    QTest::newRow("slot 10") << valid << 10 << Status::InvalidSlot << "outside";
    // The first 20 characters end right after the quote that opens the key's value, so the JSON
    // stops inside a string.
    QTest::newRow("truncated") << valid.left(20) << 2 << Status::Corrupt << "corrupt";
    // The length is given because the data begins with a zero byte, at which a plain C string
    // would end and leave the row empty.
    QTest::newRow("binary junk") << QByteArray("\x00\xff\x13garbage", 10) << 2 << Status::Corrupt << "corrupt";
    // The file itself parses well, but it names the key x while k is asked for. It has to count as
    // corrupt, not as a store with an empty slot.
    QTest::newRow("other key") << QByteArray("{\"version\":1,\"key\":\"x\",\"slots\":{}}") << 2 << Status::Corrupt << "another key";
    QTest::newRow("slot not an object") << QByteArray("{\"version\":1,\"key\":\"k\",\"slots\":{\"2\":5}}") << 2 << Status::Corrupt << "slot 2";
    QTest::newRow("unreadable") << QByteArray("dir") << 2 << Status::Unreadable << "cannot read";
}

void TestPresetStore::loadErrors()
{
    QFETCH(QByteArray, storeContents);
    QFETCH(int, slot);
    QFETCH(Status, status);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    PresetStore store(dir.path());
    // The path can be asked for before anything is saved. That is how the test puts its damaged
    // file exactly where the store will look.
    const QString file = store.storeFile(QStringLiteral("k"));
    if (storeContents == "dir") {
        QVERIFY(QDir().mkpath(file)); // a folder where the file should be
    } else if (!storeContents.isEmpty()) {
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(storeContents);
    }
    const PresetStore::Result result = store.load(QStringLiteral("k"), slot);
    QCOMPARE(result.status, status);
    // A failed load hands out no half-read preset, whatever the reason was.
    QVERIFY(result.preset.isEmpty());
    QVERIFY2(result.error.contains(reason), qPrintable(result.error));
    if (status == Status::Corrupt || status == Status::Unreadable)
        QVERIFY2(result.error.contains(file), qPrintable(result.error));

    // Saving over a damaged store keeps the damaged file aside and works.
    if (status == Status::Corrupt && reason != QLatin1String("slot 2")) {
        // Slot 4 appears in none of the rows, so a preset found there can only come from this
        // save. The row with the bad slot 2 is left out, since its file is a well-formed store for
        // this key with one damaged entry.
        const PresetStore::Result saved = store.save(QStringLiteral("k"), 4, preset(4));
        QVERIFY2(saved.ok(), qPrintable(saved.error));
        QCOMPARE(store.load(QStringLiteral("k"), 4).preset, preset(4));
        const QStringList aside = QDir(dir.path()).entryList({QStringLiteral("*.json.corrupt-*")});
        QCOMPARE(aside.size(), 1);
        // The caller learns of the damage from the note of a save that succeeded: it has to carry
        // both the new file's path and the reason.
        QVERIFY2(saved.note.contains(QDir(dir.path()).filePath(aside.first())) && saved.note.contains(reason),
                 qPrintable(saved.note));
        QFile kept(QDir(dir.path()).filePath(aside.first()));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        // Byte for byte what was written, so the user can still try to rescue something from it.
        QCOMPARE(kept.readAll(), storeContents);
    }
}

void TestPresetStore::hostileKeys_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("parent path") << QStringLiteral("../x") << true;
    QTest::newRow("deep parent") << QStringLiteral("../../../../etc/passwd") << true;
    QTest::newRow("slash") << QStringLiteral("a/b") << true;
    QTest::newRow("absolute") << QStringLiteral("/tmp/evil") << true;
    QTest::newRow("dot") << QStringLiteral(".") << true;
    QTest::newRow("backslash and colon") << QStringLiteral("C:\\x;y") << true;
    // The explicit length of 3 keeps the zero in the middle. Without it the key would end there
    // and be just "a".
    QTest::newRow("nul inside") << QString::fromUtf16(u"a\0b", 3) << true;
    QTest::newRow("unicode") << QStringLiteral("Kamera \u00e9\u00df \u6f22\u5b57 \U0001F600") << true;
    // The limit itself is still accepted and one character more is refused, which pins the check
    // as inclusive.
    QTest::newRow("long") << QString(PresetStore::kMaxKeyLength, QLatin1Char('k')) << true;
    QTest::newRow("too long") << QString(PresetStore::kMaxKeyLength + 1, QLatin1Char('k')) << false;
    QTest::newRow("empty") << QString() << false;
}

void TestPresetStore::hostileKeys()
{
    QFETCH(QString, key);
    QFETCH(bool, accepted);
    QTemporaryDir root;
    // The store's folder is one level below the temporary one, so a key such as "../x" that
    // escaped it would leave a file that filesUnder(root) finds.
    const QString folder = root.filePath(QStringLiteral("presets"));
    PresetStore store(folder);
    const PresetStore::Result saved = store.save(key, 1, preset(7));
    QCOMPARE(saved.ok(), accepted);
    if (!accepted) {
        QCOMPARE(saved.status, Status::InvalidKey);
        QCOMPARE(store.load(key, 1).status, Status::InvalidKey);
        QVERIFY(filesUnder(root.path()).isEmpty());
        return;
    }
    QCOMPARE(PresetStore(folder).load(key, 1).preset, preset(7));
    // Similar keys do not collide with it.
    QString sibling = key;
    // Flipping the lowest bit changes the last character to its neighbour: "." becomes "/", and a
    // final "k" becomes "j". Rejected keys have returned above, so the key is not empty here.
    sibling.back() = QChar(sibling.back().unicode() ^ 1);
    QCOMPARE(store.load(sibling, 1).status, Status::EmptySlot);
    const QStringList files = filesUnder(root.path());
    QCOMPARE(files.size(), 1);
    QCOMPARE(QFileInfo(files.first()).absolutePath(), QFileInfo(folder).absoluteFilePath());
    // A name of 64 characters plus the 5 of ".json", whatever the key's length or characters, so
    // no part of a key can act as a path.
    QVERIFY(QFileInfo(files.first()).fileName().size() == 64 + 5);
}

void TestPresetStore::twoProcessesSaveInTurn()
{
    QTemporaryDir dir;
    constexpr int kSaves = 100;
    // The child writes slot 1 and watches slot 2 while this process does the reverse. Each side
    // therefore checks the other's slot under real contention.
    Child other([&] { return saveInTurn(dir.path(), 1, 2, kSaves); });
    const QString here = saveInTurn(dir.path(), 2, 1, kSaves);
    const QString there = other.result();
    QVERIFY2(here.isEmpty(), qPrintable(here));
    QVERIFY2(there.isEmpty(), qPrintable(there));
    PresetStore store(dir.path());
    QCOMPARE(store.load(QStringLiteral("k"), 1).preset, preset(kSaves - 1));
    QCOMPARE(store.load(QStringLiteral("k"), 2).preset, preset(kSaves - 1));
    // A single file also means that no lock file and no temporary one outlives the 200 saves.
    QCOMPARE(filesUnder(dir.path()), QStringList{store.storeFile(QStringLiteral("k"))});
}

void TestPresetStore::leftLockFilesDoNotBlock_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::newRow("garbage") << QByteArray("\x00\xff garbage\n", 11);
    QTest::newRow("empty") << QByteArray();
    // 1073741823 is far above the largest pid Linux hands out, 4194304, so no running process can
    // match it.
    QTest::newRow("a dead process") << QByteArray("1073741823\n");
    // The pid is alive but holds no lock on the file. A store that judged by the pid alone would
    // refuse here.
    QTest::newRow("this process, not holding it") << QByteArray::number(qint64(::getpid())) + '\n';
    QTest::newRow("older lock file layout") << QByteArray("4242\nquorvix-test-gui\nhost\n");
}

void TestPresetStore::leftLockFilesDoNotBlock()
{
    QFETCH(QByteArray, contents);
    QTemporaryDir dir;
    PresetStore store(dir.path(), 0); // no waiting: nothing but a held lock may refuse
    const QString file = store.storeFile(QStringLiteral("k"));
    QFile lock(file + QStringLiteral(".lock"));
    QVERIFY(lock.open(QIODevice::WriteOnly));
    lock.write(contents);
    // Closing writes out the buffered contents, so the save below meets the file as the row
    // describes it.
    lock.close();
    const PresetStore::Result saved = store.save(QStringLiteral("k"), 3, preset(3));
    QVERIFY2(saved.ok(), qPrintable(saved.error));
    QCOMPARE(store.load(QStringLiteral("k"), 3).preset, preset(3));
    // The left lock file is gone as well: a save that succeeds clears it away.
    QCOMPARE(filesUnder(dir.path()), QStringList{file});
}

void TestPresetStore::liveHolderIsNamedAndItsLockDiesWithIt()
{
    QTemporaryDir dir;
    PresetStore store(dir.path(), 100);
    const QString file = store.storeFile(QStringLiteral("k"));
    QVERIFY(store.save(QStringLiteral("k"), 0, preset(0)).ok());
    int ready[2];
    QVERIFY(::pipe(ready) == 0);
    // Another process takes the lock and keeps it until it is killed.
    Child holder([&] {
        // The holder takes the lock with plain flock instead of a second store, so it can keep it
        // for as long as the test needs.
        const int fd = ::open(QFile::encodeName(file + QStringLiteral(".lock")).constData(), O_RDWR | O_CREAT, 0666);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
            return QStringLiteral("cannot take the lock");
        const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
        // The byte goes out only after the lock is held and the pid is in the file. The parent
        // blocks on it, so its save cannot come too early.
        if (::write(fd, pid.constData(), size_t(pid.size())) != pid.size() || ::write(ready[1], "1", 1) != 1)
            return QStringLiteral("cannot say so");
        ::pause();
        return QString();
    });
    ::close(ready[1]);
    char byte = 0;
    // The parent's write end is closed above, so a holder that gave up makes this read return 0
    // and the test fails instead of hanging.
    QCOMPARE(::read(ready[0], &byte, 1), ssize_t(1));
    ::close(ready[0]);

    const PresetStore::Result refused = store.save(QStringLiteral("k"), 1, preset(1));
    QCOMPARE(refused.status, Status::Locked);
    QVERIFY2(refused.error.contains(QStringLiteral("process %1,").arg(holder.pid())) && refused.error.contains(file),
             qPrintable(refused.error));

    // Killed outright, it never unlocks or deletes anything; the kernel drops its lock.
    ::kill(holder.pid(), SIGKILL);
    // kill only sends the signal. Reaping the process makes sure its descriptors are closed and
    // the lock is gone before the next save.
    holder.result();
    QVERIFY(QFile::exists(file + QStringLiteral(".lock")));
    const PresetStore::Result saved = store.save(QStringLiteral("k"), 1, preset(1));
    QVERIFY2(saved.ok(), qPrintable(saved.error));
    QCOMPARE(store.usedSlots(QStringLiteral("k")), QList<int>({0, 1}));
}

void TestPresetStore::writeRefusals_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<Status>("status");
    QTest::addColumn<QString>("reason");
    // The placeholders stand for names that exist only once the child has made its store, and are
    // filled in there.
    QTest::newRow("read-only folder") << "folder" << Status::ReadOnly << "the folder \"<folder>\" is read-only";
    QTest::newRow("read-only store file") << "file" << Status::ReadOnly << ": \"<file name>\" is read-only";
    QTest::newRow("read-only file system") << "mount" << Status::ReadOnly << "read-only file system";
    QTest::newRow("full disk") << "full" << Status::DiskFull << "the disk is full";
}

// Each case runs in a process of its own: as an ordinary user when the tests run as root (root
// may write anywhere), or in a mount namespace of its own for a small file system.
void TestPresetStore::writeRefusals()
{
    QFETCH(QString, damage);
    QFETCH(Status, status);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    // QTemporaryDir makes the folder for its owner alone. Opened to everybody, it lets the child
    // create its store after giving up root.
    QVERIFY(QFile::setPermissions(dir.path(), QFileDevice::Permissions(0x7777)));
    const bool mounted = damage == QLatin1String("mount") || damage == QLatin1String("full");
    Child child([&]() -> QString {
        // For the mount cases a 256 KB tmpfs goes on top of this folder. Making all mounts private
        // first keeps it from spreading out of the child's namespace, and it vanishes with the
        // child.
        const QByteArray base = QFile::encodeName(dir.path());
        if (mounted) {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
                || ::mount("tmpfs", base.constData(), "tmpfs", 0, "size=256k") != 0)
                return QStringLiteral("skip: cannot mount a file system of its own (%1)").arg(QString::fromLocal8Bit(strerror(errno)));
        } else if (::geteuid() == 0) {
            // Groups go first and the user last: once setuid has dropped root, the process may no
            // longer change its groups.
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                return QStringLiteral("skip: cannot become an ordinary user");
        }
        const QString folder = dir.filePath(QStringLiteral("presets"));
        PresetStore store(folder);
        // A good save has to come before the damage, so that there is a store file whose contents
        // can be compared after the refusal.
        if (!store.save(QStringLiteral("k"), 0, preset(0)).ok())
            return QStringLiteral("the first save failed");
        const QString file = store.storeFile(QStringLiteral("k"));
        if (damage == QLatin1String("folder")) {
            // Without write permission on the folder no file can be created, renamed or deleted in
            // it, though the store file in it stays writable.
            QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        } else if (damage == QLatin1String("file")) {
            // The folder stays writable here, and the kernel would allow a rename over a read-only
            // file, so the refusal has to come from looking at the file itself.
            QFile::setPermissions(file, QFileDevice::ReadOwner);
        } else if (damage == QLatin1String("mount")) {
            if (::mount(nullptr, base.constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                return QStringLiteral("cannot make the file system read-only");
        } else {
            // The filler lies beside the store's folder and not in it, so the file list compared
            // below does not see it.
            QFile filler(dir.filePath(QStringLiteral("filler")));
            if (!filler.open(QIODevice::WriteOnly))
                return QStringLiteral("cannot fill the disk");
            const QByteArray block(4096, 'x');
            // QFile buffers, so a full disk may show only on flush, which is why both results
            // count. At 4 KB a block, 256 KB are used up after at most 64 rounds.
            while (filler.write(block) == block.size() && filler.flush()) {
            }
        }
        const PresetStore::Result refused = store.save(QStringLiteral("k"), 1, preset(1));
        // replace() works in place, so it is given a copy and the fetched row stays as it was.
        const QString expected = QString(reason)
                                     .replace(QStringLiteral("<folder>"), folder)
                                     .replace(QStringLiteral("<file name>"), QFileInfo(file).fileName());
        if (refused.status != status || !refused.error.contains(expected) || !refused.error.contains(file))
            return QStringLiteral("status %1, \"%2\"; expected \"%3\"").arg(int(refused.status)).arg(refused.error, expected);
        // The refusal changed nothing and left nothing behind.
        if (store.load(QStringLiteral("k"), 0).preset != preset(0) || filesUnder(folder) != QStringList{file})
            return QStringLiteral("the store changed: %1").arg(filesUnder(folder).join(QLatin1Char(' ')));
        return {};
    });
    // QSKIP and QVERIFY act on the process that calls them, so the child only describes the
    // outcome and the parent judges it. The 6 characters cut off are the "skip: " prefix.
    const QString problem = child.result();
    if (problem.startsWith(QLatin1String("skip: ")))
        QSKIP(qPrintable(problem.mid(6)));
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

// "Keep a camera's own JPEG frames" travels with the preset; a preset saved before it did
// means the default, and a field of the wrong type is a damaged preset.
void TestPresetStore::keepCameraJpegKeptAndOlderPresetsLoad()
{
    CapturePreset preset;
    preset.format.size = QSize(640, 480);
    preset.format.pixelFormat = QStringLiteral("YUYV");
    // The opposite of what a missing field gives, so a field lost on the way would come back as
    // true and fail the check.
    preset.keepCameraJpeg = false;
    QJsonObject json = presetToJson(preset);
    QCOMPARE(presetFromJson(json, nullptr)->keepCameraJpeg, false);
    json.remove(QStringLiteral("keepCameraJpeg"));
    QCOMPARE(presetFromJson(json, nullptr)->keepCameraJpeg, true);
    json.insert(QStringLiteral("keepCameraJpeg"), QStringLiteral("no"));
    QVERIFY(!presetFromJson(json, nullptr));
}

// No GUI application is needed, so the test runs without a display.
QTEST_GUILESS_MAIN(TestPresetStore)
#include "tst_presetstore.moc"
