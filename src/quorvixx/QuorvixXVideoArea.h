// SPDX-License-Identifier: LGPL-2.1-or-later
// The control's video area: the newest frame of the connected driver, placed by the display mode
// and scaling, with the control's status and last failure written over it.
#pragma once

#include "engine/output/presets/capturepreset.h"
#include "engine/source/framefeed.h"

#include <QColor>
#include <QWidget>

#include <functional>

namespace quorvix {

class QuorvixXVideoArea : public QWidget
{
public:
    explicit QuorvixXVideoArea(QWidget *parent);

    // The frames to show; null while nothing is connected.
    void setFeed(engine::FrameFeedPtr feed, bool hasOverlay);
    // 0 none, 1 overlay (the driver's own size), 2 preview (follows the scaling).
    void setDisplayMode(int mode);
    void setScaling(engine::PreviewScaling scaling);
    void setBackColor(const QColor &colour);
    // Progress or a lost signal, in the middle.
    void setStatus(const QString &status);
    QString status() const { return m_status; }
    // The last failure, in a band of at most two lines along the top; empty hides it, and so
    // does a click on the band.
    void setFailure(const QString &failure);
    QString failure() const { return m_failure; }
    // The frame-rate caption drawn in the picture's corner: the measured rate and the camera's.
    QString rateCaption() const;
    // Where the band was painted last (empty while none is shown).
    QRect failureBand() const { return m_failureBand; }

    // Asked for the context menu (a right click, the menu key) at a global position.
    void setMenuHandler(std::function<void(const QPoint &globalPos)> handler) { m_menuHandler = std::move(handler); }

    // Where the last painted frame went, for tests of the placement.
    // Paints that put a new frame on screen (a repaint of the same frame is not one): what a
    // viewer saw, against what the source delivered.
    quint64 framesPainted() const { return m_framesPainted; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    QRect targetRect(QSize frameSize, engine::PreviewScaling scaling) const;
    void drawRate(QPainter &p, const QRect &picture);
    void updatePreviewSize(QSize wanted);
    void drawFailure(QPainter &p);
    void drawBanner(QPainter &p, const QString &text, Qt::Alignment where, const QColor &background);

    engine::FrameFeedPtr m_feed;
    bool m_hasOverlay = false;
    int m_mode = 0;
    engine::PreviewScaling m_scaling = engine::PreviewScaling::Fit;
    QColor m_back = Qt::black;
    QString m_status;
    QString m_failure;
    QRect m_failureBand;
    qint64 m_lastPaintedSequence = -1;
    quint64 m_framesPainted = 0;
    std::function<void(const QPoint &)> m_menuHandler;
};

} // namespace quorvix
