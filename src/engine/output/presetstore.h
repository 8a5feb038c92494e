#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

namespace quorvix::engine {

// Ten preset entries (0-9) per application key, kept in the user's configuration folder
// ($XDG_CONFIG_HOME/quorvix/presets by default). Each key has one JSON file named after the
// SHA-256 of the key, so no part of the key ever reaches a path; the key itself is stored in
// the file and checked on load. Files are replaced atomically (temp + fsync + rename), so a
// crash leaves either the old or the new store, and saving one slot keeps the others.
class PresetStore
{
public:
    enum class Status {
        Ok,
        EmptySlot,    // nothing saved in that slot
        InvalidSlot,  // slot outside 0-9
        InvalidKey,   // empty or over-long key
        Unreadable,   // the store exists but cannot be read
        Corrupt,      // the store is not a valid preset file (or belongs to another key)
        WriteFailed,
    };

    struct Result
    {
        Status status = Status::Ok;
        QJsonObject preset;
        QString error;
        bool ok() const { return status == Status::Ok; }
    };

    static constexpr int kSlotCount = 10;
    static constexpr int kMaxKeyLength = 4096;

    // `folder` empty: the default location.
    explicit PresetStore(const QString &folder = {});

    QString folder() const;
    // Where a key's presets live (exists or not); empty for an invalid key.
    QString storeFile(const QString &key) const;

    Result load(const QString &key, int slot) const;
    Result save(const QString &key, int slot, const QJsonObject &preset);
    Result remove(const QString &key, int slot);
    // Slots holding a preset; empty when none or the store is unreadable.
    QList<int> usedSlots(const QString &key) const;

private:
    struct Store
    {
        Status status = Status::Ok;
        QString error;
        QJsonObject entries;
    };
    Store readStore(const QString &key) const;
    Result writeStore(const QString &key, const QJsonObject &entries);
    Result check(const QString &key, int slot) const;

    QString m_folder;
};

} // namespace quorvix::engine
