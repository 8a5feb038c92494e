// SPDX-License-Identifier: LGPL-2.1-or-later
// The one boundary through which the program reaches the capture control.
//
// Every member of the control that the program uses is here, with the widths the control
// documents: 16-bit signed integers are qint16, 32-bit ones qint32, Booleans bool. Arguments the
// control takes by reference are const references: the control writes nothing back, so a caller
// passes its own variable or a plain value alike.
// How a failure crosses this boundary: a method returns false (GrabFrame an empty picture), and a
// setter given a value it cannot take throws QuorvixXError and keeps the old value. Either way the
// reason is recorded once, readable as LastError(), and shown once, in the control's own failure
// band; the control raises no message box of its own, so what to tell the user beyond that is the
// program's choice. Nothing else crosses this boundary.
#pragma once

#include <QImage>
#include <QString>

#include <exception>
#include <string>

namespace quorvix {

// A packed colour: red + 256 * green + 65536 * blue, each component 0..255.
using PackedColor = qint32;

class QuorvixXError : public std::exception
{
public:
    explicit QuorvixXError(QString message) : m_message(std::move(message)), m_utf8(m_message.toStdString()) {}
    const QString &message() const noexcept { return m_message; }
    const char *what() const noexcept override { return m_utf8.c_str(); }

private:
    QString m_message;
    std::string m_utf8;
};

class IQuorvixX
{
public:
    virtual ~IQuorvixX() = default;

    // Drivers.
    virtual QString DriverVersion(const qint16 &index) = 0;
    virtual QString DriverName(const qint16 &index) = 0;
    virtual qint16 DriverCount() = 0;

    // Toolbar placement: vertical 0 top, 1 bottom; horizontal 0 left, 1 center, 2 right.
    virtual qint32 ToolbarHorizontal() = 0;
    virtual void setToolbarHorizontal(qint32 position) = 0;
    virtual qint32 ToolbarVertical() = 0;
    virtual void setToolbarVertical(qint32 position) = 0;

    // Capture parameters.
    virtual void setTimeLimit(qint16 seconds) = 0;
    virtual bool LimitEnabled() = 0;
    virtual void setLimitEnabled(bool enabled) = 0;
    virtual qint32 DisplayMode() = 0; // 0 none, 1 overlay, 2 preview
    virtual void setDisplayMode(qint32 mode) = 0;

    // Driver capabilities.
    virtual bool DriverHasDlgVideoDisplay() = 0;
    virtual bool DriverHasDlgVideoFormat() = 0;
    virtual bool DriverHasDlgVideoSource() = 0;
    virtual bool DriverHasOverlay() = 0;

    // Which toolbar buttons are shown.
    virtual bool ShowFormatButton() = 0;
    virtual void setShowFormatButton(bool show) = 0;
    virtual bool ShowCompressionButton() = 0;
    virtual void setShowCompressionButton(bool show) = 0;
    virtual bool ShowDisplayButton() = 0;
    virtual void setShowDisplayButton(bool show) = 0;
    virtual bool ShowSourceButton() = 0;
    virtual void setShowSourceButton(bool show) = 0;
    virtual bool ShowPreviewButton() = 0;
    virtual void setShowPreviewButton(bool show) = 0;
    virtual bool ShowOverlayButton() = 0;
    virtual void setShowOverlayButton(bool show) = 0;

    virtual bool AbortRightMouse() = 0;
    virtual void setAbortRightMouse(bool abort) = 0;
    virtual bool AbortLeftMouse() = 0;
    virtual void setAbortLeftMouse(bool abort) = 0;
    virtual bool CaptureAudio() = 0;
    virtual void setCaptureAudio(bool capture) = 0;
    virtual bool HitOKToCapture() = 0;
    virtual void setHitOKToCapture(bool ask) = 0;

    virtual void setMicroSecPerFrame(qint32 periodUs) = 0;

    // File names the captures write.
    virtual QString BMPFile() = 0;
    virtual void setBMPFile(const QString &fileName) = 0;
    virtual QString AVIFile() = 0;
    virtual void setAVIFile(const QString &fileName) = 0;

    // Appearance.
    virtual void setBackColor(const PackedColor &color) = 0;
    virtual qint32 ToolbarBorder() = 0; // 0 or 1
    virtual void setToolbarBorder(qint32 border) = 0;
    virtual qint32 BorderStyle() = 0; // 0 or 1
    virtual void setBorderStyle(qint32 style) = 0;
    virtual bool ToolbarVisible() = 0;
    virtual void setToolbarVisible(bool visible) = 0;

    // Methods. A result of true is success; false is a failure whose reason LastError() gives,
    // except for a dialog the user cancelled (false, nothing recorded: nothing failed).
    virtual bool Connect(qint16 index) = 0;
    virtual bool ShowSourceDialog() = 0;
    virtual bool ShowFormatDialog() = 0;
    virtual bool ShowDisplayDialog() = 0;
    virtual bool ShowCompressionDialog() = 0;
    // format: 0 bitmap, 1 JPEG; quality 0..100.
    virtual bool CaptureFrame(const qint16 &quality, const qint32 &format) = 0;
    virtual bool CaptureAVI() = 0;
    virtual QImage GrabFrame() = 0; // a null image is the empty picture
    virtual bool Disconnect() = 0;
    virtual bool CopyFrameToClipboard() = 0;
    virtual bool CaptureSingleFrame() = 0;
    virtual bool CloseFrameByFrame() = 0;
    virtual bool LoadPreset(qint16 slot, const QString &applicationKey) = 0;
    virtual bool OpenFrameByFrame() = 0;
    virtual bool SavePreset(qint16 slot, const QString &applicationKey) = 0;
    virtual void AboutBox() = 0;

    // Why the last member that failed did so (empty before any failure): a method's false, an
    // empty picture from GrabFrame, or a QuorvixXError thrown by a setter. A lost signal, which no
    // member caused, is recorded here as well. A later success does not clear it.
    virtual QString LastError() = 0;
};

} // namespace quorvix
