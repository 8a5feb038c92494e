// SPDX-License-Identifier: LGPL-2.1-or-later
// A scripted stand-in for the capture control: the program's tests run on it.
//
// It records every property read, property write and method call in order, with its arguments
// and their widths ("get DriverName(i16:2)", "set BorderStyle = i32:1",
// "call CaptureFrame(ref i16:100, ref i32:0)"), so that a test compares the whole log. Reads
// answer from a per-member script first, then from the value last written (or preset with
// setValue). Any member can be told to throw QuorvixXError on a chosen call.
#pragma once

#include "control/IQuorvixX.h"

#include <QHash>
#include <QImage>
#include <QList>
#include <QStringList>
#include <QVariant>
#include <QWidget>

#include <functional>

class StandInQuorvixX : public QWidget, public quorvix::IQuorvixX
{
    Q_OBJECT
public:
    explicit StandInQuorvixX(QWidget *parent = nullptr);

    // --- scripting -----------------------------------------------------------------------
    // Value that reads of a property return until it is written (key: the property's name).
    void setValue(const QString &property, const QVariant &value) { m_values.insert(property, value); }
    QVariant value(const QString &property) const { return m_values.value(property); }
    // Answers for the next reads or calls of a member, used up in order (key: the log's
    // "get X", "call X"); DriverName/DriverVersion answers are per index via driver().
    void script(const QString &member, const QVariantList &answers);
    void setDrivers(const QList<QPair<QString, QString>> &nameAndVersion);
    // Throw from the n-th next use (1 = the very next) of a member ("get X", "set X", "call X").
    void throwOn(const QString &member, int nth = 1);
    void throwAlways(const QString &member) { m_throwAlways.insert(member); }
    // Runs inside every member after it is logged, before it answers or throws.
    std::function<void(const QString &entry)> onUse;

    QStringList log;
    void clearLog() { log.clear(); }
    const quorvix::PackedColor *lastBackColorAddress = nullptr;
    const qint16 *lastQualityAddress = nullptr;
    const qint32 *lastFormatAddress = nullptr;

    // --- the control's members ---------------------------------------------------------------
    QString DriverVersion(const qint16 &index) override;
    QString DriverName(const qint16 &index) override;
    qint16 DriverCount() override;
    qint32 ToolbarHorizontal() override;
    void setToolbarHorizontal(qint32 position) override;
    qint32 ToolbarVertical() override;
    void setToolbarVertical(qint32 position) override;
    void setTimeLimit(qint16 seconds) override;
    bool LimitEnabled() override;
    void setLimitEnabled(bool enabled) override;
    qint32 DisplayMode() override;
    void setDisplayMode(qint32 mode) override;
    bool DriverHasDlgVideoDisplay() override;
    bool DriverHasDlgVideoFormat() override;
    bool DriverHasDlgVideoSource() override;
    bool DriverHasOverlay() override;
    bool ShowFormatButton() override;
    void setShowFormatButton(bool show) override;
    bool ShowCompressionButton() override;
    void setShowCompressionButton(bool show) override;
    bool ShowDisplayButton() override;
    void setShowDisplayButton(bool show) override;
    bool ShowSourceButton() override;
    void setShowSourceButton(bool show) override;
    bool ShowPreviewButton() override;
    void setShowPreviewButton(bool show) override;
    bool ShowOverlayButton() override;
    void setShowOverlayButton(bool show) override;
    bool AbortRightMouse() override;
    void setAbortRightMouse(bool abort) override;
    bool AbortLeftMouse() override;
    void setAbortLeftMouse(bool abort) override;
    bool CaptureAudio() override;
    void setCaptureAudio(bool capture) override;
    bool HitOKToCapture() override;
    void setHitOKToCapture(bool ask) override;
    void setMicroSecPerFrame(qint32 periodUs) override;
    QString BMPFile() override;
    void setBMPFile(const QString &fileName) override;
    QString AVIFile() override;
    void setAVIFile(const QString &fileName) override;
    void setBackColor(const quorvix::PackedColor &color) override;
    qint32 ToolbarBorder() override;
    void setToolbarBorder(qint32 border) override;
    qint32 BorderStyle() override;
    void setBorderStyle(qint32 style) override;
    bool ToolbarVisible() override;
    void setToolbarVisible(bool visible) override;
    bool Connect(qint16 index) override;
    bool ShowSourceDialog() override;
    bool ShowFormatDialog() override;
    bool ShowDisplayDialog() override;
    bool ShowCompressionDialog() override;
    bool CaptureFrame(const qint16 &quality, const qint32 &format) override;
    bool CaptureAVI() override;
    QImage GrabFrame() override;
    bool Disconnect() override;
    bool CopyFrameToClipboard() override;
    bool CaptureSingleFrame() override;
    bool CloseFrameByFrame() override;
    bool LoadPreset(qint16 slot, const QString &applicationKey) override;
    bool OpenFrameByFrame() override;
    bool SavePreset(qint16 slot, const QString &applicationKey) override;
    void AboutBox() override;
    QString LastError() override;

private:
    void use(const QString &member, const QString &entry);
    QVariant answer(const QString &member, const QVariant &fallback);
    template<typename T> T read(const QString &property);
    void write(const QString &property, const QString &shown, const QVariant &value);
    bool call(const QString &method, const QString &args = {});

    QHash<QString, QVariant> m_values;
    QHash<QString, QVariantList> m_script;
    QHash<QString, QList<int>> m_throwCountdown;
    QSet<QString> m_throwAlways;
    QList<QPair<QString, QString>> m_drivers;
};

// Formatting used in the log, shared with tests that build expected logs.
namespace standin {
QString i16(qint16 v);
QString i32(qint32 v);
QString boolean(bool v);
QString str(const QString &v);
} // namespace standin
