/*
 * Keeps presets in one JSON file per key and changes a slot by rewriting that whole file. Saving
 * and removing follow the same path: check the arguments, take the lock file, read the store,
 * change its entries and write it back before the lock goes. Loading and listing slots take no
 * lock, so they depend on the file being replaced in one step. Errors travel as a status with a
 * text, which is logged where it becomes a Result through failure().
 */
#include "engine/output/presetstore.h"

#include "engine/output/atomicfile.h"
#include "engine/output/outputlog.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLockFile>
#include <QStandardPaths>

namespace quorvix::engine {

namespace {

// Must match the stored number exactly. Raising it makes existing stores count as corrupt, and the
// next save would move them aside.
constexpr int kFormatVersion = 1;
// Compared with the file size before reading, so an oversized file is never loaded into memory.
constexpr qint64 kMaxStoreBytes = 16 * 1024 * 1024;

PresetStore::Result failure(PresetStore::Status status, const QString &text)
{
    qCWarning(lcOutput).noquote() << text;
    return {status, {}, text};
}

} // namespace

PresetStore::PresetStore(const QString &folder)
    : m_folder(folder)
{
    if (m_folder.isEmpty())
        m_folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
                   + QStringLiteral("/quorvix/presets");
}

QString PresetStore::folder() const
{
    return m_folder;
}

QString PresetStore::storeFile(const QString &key) const
{
    // The length counts UTF-16 units, not UTF-8 bytes. The digest is 64 hex digits, so the file
    // name has the same length for every key.
    if (key.isEmpty() || key.size() > kMaxKeyLength)
        return {};
    const QByteArray digest = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex();
    return m_folder + QLatin1Char('/') + QString::fromLatin1(digest) + QStringLiteral(".json");
}

// Runs before storeFile in the public calls that touch a store, since an invalid key has no path.
PresetStore::Result PresetStore::check(const QString &key, int slot) const
{
    if (key.isEmpty())
        return failure(Status::InvalidKey, QStringLiteral("Presets: the application key is empty"));
    if (key.size() > kMaxKeyLength)
        return failure(Status::InvalidKey, QStringLiteral("Presets: the application key is longer than %1 characters").arg(kMaxKeyLength));
    if (slot < 0 || slot >= kSlotCount)
        return failure(Status::InvalidSlot, QStringLiteral("Presets: slot %1 is outside 0-%2").arg(slot).arg(kSlotCount - 1));
    return {};
}

// Does not log; callers hand the error to failure(). They must have checked the key first.
PresetStore::Store PresetStore::readStore(const QString &key) const
{
    const QString path = storeFile(key);
    QFile file(path);
    // No file is an empty store with status Ok, which lets a first save start from nothing and a
    // load report an empty slot.
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly))
        return {Status::Unreadable, QStringLiteral("Presets: cannot read \"%1\": %2").arg(path, file.errorString()), {}};
    if (file.size() > kMaxStoreBytes)
        return {Status::Corrupt, QStringLiteral("Presets: \"%1\" is corrupt (too large)").arg(path), {}};
    const QByteArray bytes = file.readAll();
    // readAll() returns what it got even after an error, so a short read would otherwise pass for
    // a corrupt store.
    if (file.error() != QFileDevice::NoError)
        return {Status::Unreadable, QStringLiteral("Presets: cannot read \"%1\": %2").arg(path, file.errorString()), {}};
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return {Status::Corrupt, QStringLiteral("Presets: \"%1\" is corrupt (%2)").arg(path, parseError.error != QJsonParseError::NoError ? parseError.errorString() : QStringLiteral("not an object")), {}};
    const QJsonObject root = doc.object();
    // toInt() gives 0 for a missing or non-numeric version, so such files are refused here as
    // well.
    if (root.value(QStringLiteral("version")).toInt() != kFormatVersion || !root.value(QStringLiteral("slots")).isObject())
        return {Status::Corrupt, QStringLiteral("Presets: \"%1\" is corrupt (unknown layout)").arg(path), {}};
    // Catches a store file copied or renamed to another key's name.
    if (root.value(QStringLiteral("key")).toString() != key)
        return {Status::Corrupt, QStringLiteral("Presets: \"%1\" is corrupt (it belongs to another key)").arg(path), {}};
    return {Status::Ok, {}, root.value(QStringLiteral("slots")).toObject()};
}

// `entries` replaces all slots in the file, so the caller must pass the full set, read under the
// lock it still holds.
PresetStore::Result PresetStore::writeStore(const QString &key, const QJsonObject &entries)
{
    const QString path = storeFile(key);
    QJsonObject root;
    root.insert(QStringLiteral("version"), kFormatVersion);
    root.insert(QStringLiteral("key"), key);
    root.insert(QStringLiteral("slots"), entries);
    const QByteArray bytes = QJsonDocument(root).toJson(QJsonDocument::Indented);
    QString error;
    if (!writeFileAtomically(path, bytes.constData(), bytes.size(), &error))
        return failure(Status::WriteFailed, QStringLiteral("Presets: %1").arg(error));
    return {};
}

PresetStore::Result PresetStore::load(const QString &key, int slot) const
{
    Result result = check(key, slot);
    if (!result.ok())
        return result;
    const Store store = readStore(key);
    if (store.status != Status::Ok)
        return failure(store.status, store.error);
    const QJsonValue value = store.entries.value(QString::number(slot));
    // Undefined means the slot has no entry; a stored null is not undefined and is reported as
    // corrupt below. An empty slot is an ordinary answer and is returned without a warning in the
    // log.
    if (value.isUndefined())
        return {Status::EmptySlot, {}, QStringLiteral("Presets: slot %1 is empty").arg(slot)};
    if (!value.isObject())
        return failure(Status::Corrupt, QStringLiteral("Presets: \"%1\" is corrupt (slot %2 is not a preset)").arg(storeFile(key)).arg(slot));
    return {Status::Ok, value.toObject(), {}};
}

PresetStore::Result PresetStore::save(const QString &key, int slot, const QJsonObject &preset)
{
    Result result = check(key, slot);
    if (!result.ok())
        return result;
    // Must come before the lock, whose file lies in this folder. mkpath() also succeeds when the
    // folder exists.
    if (!QDir().mkpath(m_folder))
        return failure(Status::WriteFailed, QStringLiteral("Presets: cannot create the folder \"%1\"").arg(m_folder));
    const QString path = storeFile(key);
    // Read-modify-write across processes too: another instance may be saving another slot.
    QLockFile lock(path + QStringLiteral(".lock"));
    // Waits up to 2000 ms. The lock is released when `lock` goes out of scope, thus after
    // writeStore has finished.
    if (!lock.tryLock(2000))
        return failure(Status::WriteFailed, QStringLiteral("Presets: \"%1\" is locked by another process").arg(path));
    // Read only once the lock is held: if two processes both read first and then saved slots 1 and
    // 2, the later write would drop the other's slot.
    Store store = readStore(key);
    // Stops here because the slots in the file are unknown, and writing would replace them with
    // this one alone.
    if (store.status == Status::Unreadable)
        return failure(store.status, store.error);
    if (store.status == Status::Corrupt) {
        // Keep the damaged file for inspection rather than overwrite it silently.
        const QString aside = path + QStringLiteral(".corrupt-") + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddHHmmss"));
        QFile::remove(aside);
        // If the damaged file cannot be moved, the save ends and leaves it in place.
        if (!QFile::rename(path, aside))
            return failure(Status::Corrupt, store.error);
        qCWarning(lcOutput).noquote() << store.error << "- moved to" << aside << "and starting afresh";
        store.entries = {};
    }
    store.entries.insert(QString::number(slot), preset);
    return writeStore(key, store.entries);
}

PresetStore::Result PresetStore::remove(const QString &key, int slot)
{
    Result result = check(key, slot);
    if (!result.ok())
        return result;
    const QString path = storeFile(key);
    // Nothing stored means nothing to remove: this succeeds without creating a lock file.
    if (!QFile::exists(path))
        return {};
    QLockFile lock(path + QStringLiteral(".lock"));
    if (!lock.tryLock(2000))
        return failure(Status::WriteFailed, QStringLiteral("Presets: \"%1\" is locked by another process").arg(path));
    Store store = readStore(key);
    // Unlike save, a corrupt store is refused here and stays where it is.
    if (store.status != Status::Ok)
        return failure(store.status, store.error);
    // Removing an empty slot still rewrites the file, and removing the last one leaves a store
    // with no slots.
    store.entries.remove(QString::number(slot));
    return writeStore(key, store.entries);
}

QList<int> PresetStore::usedSlots(const QString &key) const
{
    QList<int> entries;
    // Slot 0 is always valid, so this tests only the key.
    if (!check(key, 0).ok())
        return entries;
    // The status is not needed: a failed read carries no entries, so the list comes out empty.
    const Store store = readStore(key);
    for (int slot = 0; slot < kSlotCount; ++slot) {
        if (store.entries.value(QString::number(slot)).isObject())
            entries << slot;
    }
    return entries;
}

} // namespace quorvix::engine
