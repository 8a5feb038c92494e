// SPDX-License-Identifier: LGPL-2.1-or-later
#include "engine/source/driverlist.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace quorvix::engine;

// Checks how video device nodes are found and how the driver list is built from them, using
// temporary folders instead of a real device folder. Empty files stand in for nodes, so name
// matching and ordering can be tested apart from camera queries, and no result depends on the
// machine's own cameras.
class TestDriverListing : public QObject
{
    Q_OBJECT

private slots:
    void testPatternAloneWithoutCameras();
    void nodesInNumericOrder();
    void environmentChoosesFolder();
};

static void touch(const QString &path)
{
    // A failing QVERIFY here returns from this helper only; the calling test is marked failed but
    // runs on.
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
}

void TestDriverListing::testPatternAloneWithoutCameras()
{
    // Files named like nodes but answering no V4L2 query must be left out.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    touch(dir.filePath("video0"));
    touch(dir.filePath("video1"));

    for (int call = 0; call < 2; ++call) {
        const QList<DriverInfo> drivers = listDrivers(dir.path());
        QCOMPARE(drivers.size(), 1);
        QCOMPARE(drivers.at(0).kind, DriverKind::TestPattern);
        QCOMPARE(drivers.at(0).name, QStringLiteral("Quorvix Test Pattern"));
        QCOMPARE(drivers.at(0).version, QString::fromLatin1(kProgramVersion));
        QVERIFY(drivers.at(0).devicePath.isEmpty());
    }
}

void TestDriverListing::nodesInNumericOrder()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Sorted as text, video10 would come before video2. The names without a plain number after
    // "video" must be left out.
    for (const char *name : {"video10", "video2", "video0", "video", "videoX1", "vbi0", "media0"})
        touch(dir.filePath(QString::fromLatin1(name)));
    QCOMPARE(videoNodePaths(dir.path()),
             QStringList({dir.filePath("video0"), dir.filePath("video2"), dir.filePath("video10")}));
    QVERIFY(videoNodePaths(dir.filePath("missing")).isEmpty());
}

void TestDriverListing::environmentChoosesFolder()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    qputenv("QUORVIX_VIDEO_DEVICE_DIR", dir.path().toUtf8());
    QCOMPARE(videoDeviceDir(), dir.path());
    // Called without a folder, so the list has to come from the empty one named by the variable.
    QCOMPARE(listDrivers().size(), 1);
    qunsetenv("QUORVIX_VIDEO_DEVICE_DIR");
    QCOMPARE(videoDeviceDir(), QStringLiteral("/dev"));
}

QTEST_GUILESS_MAIN(TestDriverListing)
#include "tst_driverlisting.moc"
