// SPDX-License-Identifier: LGPL-2.1-or-later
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
// Saves and removals from several processes (or threads) are serialised by a lock on
// "<store>.lock" that the system drops when its holder exits, however it exits.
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
        ReadOnly,     // the folder, its file system or the store file may not be written
        DiskFull,     // no space (or quota) left for the store
        Locked,       // another live process kept the store locked for longer than kLockWaitMs
        WriteFailed,  // any other write error; `error` has the system's words
    };

    struct Result
    {
        Status status = Status::Ok;
        QJsonObject preset;
        QString error;
        // Set when the call succeeded but the user should hear of something, e.g. a corrupt store
        // that was moved aside (the note says where to).
        QString note;
        bool ok() const { return status == Status::Ok; }
    };

    static constexpr int kSlotCount = 10;
    static constexpr int kMaxKeyLength = 4096;
    // Each save holds the lock for milliseconds, so waiting this long means the other process is
    // stuck while holding it.
    static constexpr int kLockWaitMs = 10000;

    // `folder` empty: the default location. `lockWaitMs`: how long a save or removal waits for
    // another process's before it gives up with Status::Locked.
    explicit PresetStore(const QString &folder = {}, int lockWaitMs = kLockWaitMs);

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
    int m_lockWaitMs = kLockWaitMs;
};

} // namespace quorvix::engine
