// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QString>

#include <atomic>
#include <memory>

namespace quorvix::engine {

// Audio that a timed capture pulls in step with the video timeline. read() always delivers the
// requested number of sample frames (a live source pads with silence when it falls short), so
// the audio track stays as long as the video.
class AudioSource
{
public:
    virtual ~AudioSource() = default;
    virtual bool open(int sampleRate, int channels, QString *error) = 0;
    // Interleaved s16 samples; `frames` counts samples per channel.
    virtual bool read(qint16 *samples, int frames) = 0;
    virtual void close() = 0;
    // Sample frames read() had to fill with silence since open(); a recording reports them.
    virtual qint64 silenceFrames() const { return 0; }
};

// A steady sine tone, for checking the audio path without hardware.
class ToneGenerator : public AudioSource
{
public:
    explicit ToneGenerator(double frequencyHz = 1000.0, double amplitude = 0.25);
    bool open(int sampleRate, int channels, QString *error) override;
    bool read(qint16 *samples, int frames) override;
    void close() override;

private:
    double m_frequencyHz;
    double m_amplitude;
    int m_sampleRate = 0;
    int m_channels = 0;
    double m_phase = 0.0;
};

// Version of libavdevice (AV_VERSION_INT), which is loaded on first use; 0 when it is missing.
unsigned deviceLibraryVersion();

// The system's default audio input through libavdevice (PulseAudio, then ALSA "default").
class DeviceAudioSource : public AudioSource
{
public:
    DeviceAudioSource();
    ~DeviceAudioSource() override;
    bool open(int sampleRate, int channels, QString *error) override;
    bool read(qint16 *samples, int frames) override;
    void close() override;
    // Sample frames that had to be filled with silence because the device was late.
    qint64 silenceFrames() const override;
    QString deviceName() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace quorvix::engine
