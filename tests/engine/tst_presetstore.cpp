#include "engine/output/presetstore.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace quorvix::engine;
using Status = PresetStore::Status;

Q_DECLARE_METATYPE(quorvix::engine::PresetStore::Status)

namespace {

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
    for (const QFileInfo &info : dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
        if (info.isDir())
            files << filesUnder(info.filePath());
        else
            files << info.filePath();
    }
    return files;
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
};

void TestPresetStore::defaultsToUserConfig()
{
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    QCOMPARE(PresetStore().folder(), config + QStringLiteral("/quorvix/presets"));
}

void TestPresetStore::roundTripAndIndependentSlots()
{
    QTemporaryDir dir;
    {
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
    QTest::addColumn<QByteArray>("storeContents"); // empty: no store file
    QTest::addColumn<int>("slot");
    QTest::addColumn<Status>("status");
    QTest::addColumn<QString>("reason");
    const QByteArray valid = "{\"version\":1,\"key\":\"k\",\"slots\":{\"2\":{\"a\":1}}}";
    QTest::newRow("empty slot, no store") << QByteArray() << 3 << Status::EmptySlot << "empty";
    QTest::newRow("empty slot") << valid << 3 << Status::EmptySlot << "empty";
    QTest::newRow("slot -1") << valid << -1 << Status::InvalidSlot << "outside";
    QTest::newRow("slot 10") << valid << 10 << Status::InvalidSlot << "outside";
    QTest::newRow("truncated") << valid.left(20) << 2 << Status::Corrupt << "corrupt";
    QTest::newRow("binary junk") << QByteArray("\x00\xff\x13garbage", 10) << 2 << Status::Corrupt << "corrupt";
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
    QVERIFY(result.preset.isEmpty());
    QVERIFY2(result.error.contains(reason), qPrintable(result.error));
    if (status == Status::Corrupt || status == Status::Unreadable)
        QVERIFY2(result.error.contains(file), qPrintable(result.error));

    // Saving over a damaged store keeps the damaged file aside and works.
    if (status == Status::Corrupt && reason != QLatin1String("slot 2")) {
        QVERIFY(store.save(QStringLiteral("k"), 4, preset(4)).ok());
        QCOMPARE(store.load(QStringLiteral("k"), 4).preset, preset(4));
        QCOMPARE(QDir(dir.path()).entryList({QStringLiteral("*.corrupt-*")}).size(), 1);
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
    QTest::newRow("nul inside") << QString::fromUtf16(u"a\0b", 3) << true;
    QTest::newRow("unicode") << QStringLiteral("Kamera \u00e9\u00df \u6f22\u5b57 \U0001F600") << true;
    QTest::newRow("long") << QString(PresetStore::kMaxKeyLength, QLatin1Char('k')) << true;
    QTest::newRow("too long") << QString(PresetStore::kMaxKeyLength + 1, QLatin1Char('k')) << false;
    QTest::newRow("empty") << QString() << false;
}

void TestPresetStore::hostileKeys()
{
    QFETCH(QString, key);
    QFETCH(bool, accepted);
    QTemporaryDir root;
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
    sibling.back() = QChar(sibling.back().unicode() ^ 1);
    QCOMPARE(store.load(sibling, 1).status, Status::EmptySlot);
    const QStringList files = filesUnder(root.path());
    QCOMPARE(files.size(), 1);
    QCOMPARE(QFileInfo(files.first()).absolutePath(), QFileInfo(folder).absoluteFilePath());
    QVERIFY(QFileInfo(files.first()).fileName().size() == 64 + 5);
}

QTEST_GUILESS_MAIN(TestPresetStore)
#include "tst_presetstore.moc"
