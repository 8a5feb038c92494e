// SPDX-License-Identifier: LGPL-2.1-or-later
#include "engine/output/presets/camerasettingsstore.h"

#include "engine/output/files/atomicfile.h"
#include "engine/source/framesource.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

namespace quorvix::engine {

namespace {

// A camera has a few dozen controls; anything far larger is not one of these files.
constexpr qint64 kMaxFileBytes = 1024 * 1024;

} // namespace

CameraSettingsStore::CameraSettingsStore(const QString &folder)
    : m_folder(folder)
{
    // Only the path is settled here; the folder itself is made by save() when there is something
    // to write.
    if (m_folder.isEmpty())
        m_folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/quorvix/cameras");
}

QString CameraSettingsStore::folder() const
{
    return m_folder;
}

QString CameraSettingsStore::fileFor(const QString &identity) const
{
    if (identity.isEmpty())
        return {};
    // A run of other characters becomes one underscore, so "usb:/1" gives "usb_1". Slashes go too,
    // which keeps the name a single path component.
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9._-]+"));
    QString readable = identity;
    readable.replace(unsafe, QStringLiteral("_"));
    // Bounds the name: at most 80 characters, a dash, 12 hash digits and ".json" make 98.
    readable = readable.left(80);
    // Hashes the whole original identity, not the cleaned and cut text, so "cam:1" and "cam/1"
    // share "cam_1" but get different digests. Changing this or the steps above would orphan files
    // already saved.
    const QByteArray digest = QCryptographicHash::hash(identity.toUtf8(), QCryptographicHash::Sha256).toHex().left(12);
    return QDir(m_folder).filePath(QStringLiteral("%1-%2.json").arg(readable, QString::fromLatin1(digest)));
}

std::optional<CameraSettings> loadCameraSettingsFile(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        setError(error, QStringLiteral("cannot read \"%1\": %2").arg(path, file.errorString()));
        return std::nullopt;
    }
    // Checked before readAll(), so an oversized file is refused without being loaded into memory.
    // Exactly 1 MiB still passes.
    if (file.size() > kMaxFileBytes) {
        setError(error, QStringLiteral("\"%1\" is %2 bytes, too large for camera settings").arg(path).arg(file.size()));
        return std::nullopt;
    }
    QString why;
    std::optional<CameraSettings> settings = cameraSettingsFromJson(file.readAll(), &why);
    if (!settings)
        setError(error, QStringLiteral("\"%1\": %2").arg(path, why));
    return settings;
}

bool saveCameraSettingsFile(const QString &path, const CameraSettings &settings, QString *error)
{
    const QByteArray json = cameraSettingsToJson(settings);
    return writeFileAtomically(path, json.constData(), json.size(), error);
}

std::optional<CameraSettings> CameraSettingsStore::load(const QString &identity, QString *error) const
{
    const QString path = fileFor(identity);
    // Returns without touching the error, so a caller must pass in an empty string to tell "none
    // remembered" from a failure.
    if (path.isEmpty() || !QFileInfo::exists(path))
        return std::nullopt;
    std::optional<CameraSettings> settings = loadCameraSettingsFile(path, error);
    // The name carries only 48 bits of hash and a file can be copied or renamed, so the identity
    // stored inside decides.
    if (settings && settings->identity != identity) {
        setError(error, QStringLiteral("\"%1\" holds the settings of %2, not of %3").arg(path, settings->identity, identity));
        return std::nullopt;
    }
    return settings;
}

bool CameraSettingsStore::save(const CameraSettings &settings, QString *error) const
{
    const QString path = fileFor(settings.identity);
    // Unlike load() and forget(), an empty identity is a failure here, since the settings would be
    // lost.
    if (path.isEmpty()) {
        setError(error, QStringLiteral("%1 cannot be told from other cameras, so its settings cannot be kept for it").arg(settings.camera));
        return false;
    }
    // Also succeeds when the folder already exists.
    if (!QDir().mkpath(m_folder)) {
        setError(error, QStringLiteral("cannot make the folder \"%1\"").arg(m_folder));
        return false;
    }
    return saveCameraSettingsFile(path, settings, error);
}

bool CameraSettingsStore::forget(const QString &identity, QString *error) const
{
    const QString path = fileFor(identity);
    // The contents are never parsed, so this also removes a file that load() rejects.
    if (path.isEmpty() || !QFileInfo::exists(path))
        return true;
    QFile file(path);
    if (!file.remove()) {
        setError(error, QStringLiteral("cannot remove \"%1\": %2").arg(path, file.errorString()));
        return false;
    }
    return true;
}

} // namespace quorvix::engine
