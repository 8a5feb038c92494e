// SPDX-License-Identifier: LGPL-2.1-or-later
// What a PipeWire camera node offers, read from its parameters, and what we ask of it: formats
// (EnumFormat / Format) and controls (PropInfo / Props) as the engine's FormatChoice and
// ControlInfo. Pure functions over SPA pods, so they are tested without a daemon.
#pragma once

#include "engine/source/sourcetypes.h"

#include <QByteArray>
#include <QList>

struct spa_pod;

namespace quorvix::engine::pw {

// The formats one EnumFormat entry stands for. A size or rate given as a range becomes the
// common sizes and rates inside it (and its default), as a camera's fixed modes would list them,
// each carrying the range itself (sizeRange, rateRange) for sizes and rates off those lists.
QList<FormatChoice> formatsOf(const spa_pod *enumFormat);

// Merges entries of several EnumFormat pods: one FormatChoice per pixel format and size, with
// every rate offered for it (rate ranges widened to cover both), in the order first seen.
void mergeFormats(QList<FormatChoice> &into, const QList<FormatChoice> &more);

// A Format pod asking for exactly `format` (its frameRate, or the highest offered when 0),
// written into `buffer`; null for a pixel format PipeWire has no name for.
const spa_pod *formatPod(const FormatChoice &format, QByteArray &buffer);

// What an EnumFormat entry offers when nothing is asked: the first pixel format with the size
// and rate its choices name as default (a range's default, not its minimum).
FormatChoice defaultFormat(const spa_pod *enumFormat);

// The format a stream settled on (its Format param), or invalid.
FormatChoice negotiatedFormat(const spa_pod *format);

// The FFmpeg pixel format (AVPixelFormat) of a raw SPA video format, -1 for others.
int avPixelFormat(quint32 spaVideoFormat);

// One control from a PropInfo pod (bool, int with a range and step, enum with labels), with the
// current value from `props` (a Props pod) where it has one. False for controls the Source
// dialog cannot show (floats, strings, arrays).
// `spaType` gets the SPA type its value is set as (see propsPod).
bool controlOf(const spa_pod *propInfo, const spa_pod *props, ControlInfo *control, quint32 *spaType = nullptr);
// The control's current value in a Props pod, if it has one.
bool propValue(const spa_pod *props, quint32 id, qint64 *value);

// A Props pod setting control `id` (a PropInfo id) to `value`, typed as the control's own type
// (`type`: the SPA type of its PropInfo value): a bool as Bool, an enum's value as Int (a control
// sent as Id is ignored by the SPA plugins), a range as Int, Long or Float.
const spa_pod *propsPod(quint32 id, quint32 type, qint64 value, QByteArray &buffer);

} // namespace quorvix::engine::pw
