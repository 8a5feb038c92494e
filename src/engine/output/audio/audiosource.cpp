// SPDX-License-Identifier: LGPL-2.1-or-later
#include "engine/output/audio/audiosource.h"

#include "engine/averror.h"

#include "engine/output/outputlog.h"
#include "engine/util/workerthread.h"

#include <algorithm>
#include <dlfcn.h>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <vector>

extern "C" {
#include <libavdevice/version.h>
#include <libavformat/avformat.h>
}

namespace quorvix::engine {

// Amplitude is a share of full scale, clamped to 0..1 so that the scaled sine in read() always
// fits in a qint16; a negative value gives silence.
ToneGenerator::ToneGenerator(double frequencyHz, double amplitude)
    : m_frequencyHz(frequencyHz)
    , m_amplitude(std::clamp(amplitude, 0.0, 1.0))
{
}

bool ToneGenerator::open(int sampleRate, int channels, QString *error)
{
    // Checked before anything is stored, so a refused format leaves the previous state as it was.
    if (sampleRate <= 0 || channels <= 0 || channels > 8) {
        const QString text = QStringLiteral("Test tone: unsupported format %1 Hz, %2 channels").arg(sampleRate).arg(channels);
        qCDebug(lcOutput).noquote() << text;
        if (error)
            *error = text;
        return false;
    }
    m_sampleRate = sampleRate;
    m_channels = channels;
    // Each open() starts the sine at zero; between read() calls the phase carries over, so
    // consecutive blocks join without a click.
    m_phase = 0.0;
    return true;
}

bool ToneGenerator::read(qint16 *samples, int frames)
{
    if (m_sampleRate <= 0)
        return false;
    // Phase advance per frame in radians: 1000 Hz at 48000 Hz gives 2π/48, a full cycle every 48
    // frames.
    const double step = 2.0 * M_PI * m_frequencyHz / m_sampleRate;
    const double scale = m_amplitude * 32767.0;
    for (int i = 0; i < frames; ++i) {
        // The default amplitude 0.25 peaks at 8191.75, rounded to 8192. One value is computed per
        // frame and repeated for every channel.
        const auto value = qint16(std::lround(std::sin(m_phase) * scale));
        for (int c = 0; c < m_channels; ++c)
            *samples++ = value;
        m_phase += step;
        // Wrapping keeps the phase small, so precision does not fade over a long recording. One
        // subtraction is enough while the frequency does not exceed the sample rate.
        if (m_phase > 2.0 * M_PI)
            m_phase -= 2.0 * M_PI;
    }
    return true;
}

void ToneGenerator::close()
{
    // A zero rate is the closed state: read() returns false until the next open().
    m_sampleRate = 0;
}

struct DeviceAudioSource::Private
{
    AVFormatContext *input = nullptr;
    QString deviceName;
    int channels = 0;
    // Set when the reader is asked to stop; FFmpeg polls it through the interrupt callback, which
    // ends a blocking av_read_frame().
    std::atomic<bool> stopping{false};
    // Guards ring, readPos and fill, which the reader thread and the caller of read() both change.
    std::mutex mutex;
    std::vector<qint16> ring; // interleaved samples, fixed size
    // Index of the oldest sample. The next free slot is (readPos + fill) % ring.size(), so no
    // separate write index is kept.
    size_t readPos = 0;
    size_t fill = 0;
    std::atomic<qint64> silenceFrames{0};
    // Last, so that it is joined before anything it uses goes away.
    WorkerThread reader{"audio-input"};

    static int interrupted(void *opaque)
    {
        return static_cast<Private *>(opaque)->stopping.load() ? 1 : 0;
    }

    void push(const qint16 *samples, size_t count)
    {
        std::lock_guard lock(mutex);
        for (size_t i = 0; i < count; ++i) {
            // With 4 slots, readPos 1 and fill 4, the sample in slot 1 is dropped, readPos becomes
            // 2, fill 3, and the new sample lands in slot (2 + 3) % 4 = 1, the one just freed.
            if (fill == ring.size()) { // the consumer is behind: keep the newest sound
                readPos = (readPos + 1) % ring.size();
                --fill;
            }
            ring[(readPos + fill) % ring.size()] = samples[i];
            ++fill;
        }
    }

    // Body of the reader thread: moves packets from the device into the ring until a stop is
    // requested or the device fails. After a failure read() goes on delivering, first what is left
    // in the ring and then silence.
    void readLoop(std::stop_token stop)
    {
        // Turns the stop request into the flag that interrupted() polls; the loop condition alone
        // could not end a read that is already blocking.
        const std::stop_callback wake(stop, [this] { stopping = true; });
        AVPacket *packet = av_packet_alloc();
        while (packet && !stop.stop_requested()) {
            const int ret = av_read_frame(input, packet);
            if (ret == AVERROR(EAGAIN))
                continue;
            if (ret < 0) {
                // An error after a stop request is just the interrupted read, so only an
                // unexpected one is logged.
                if (!stop.stop_requested())
                    qCWarning(lcOutput) << "Audio input" << deviceName << "stopped delivering";
                break;
            }
            push(reinterpret_cast<const qint16 *>(packet->data), size_t(packet->size) / sizeof(qint16));
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
    }
};

namespace {

// libavdevice is loaded only when a recording takes sound from a device: it drags in the whole
// of the machine's audio, video and X11 client stacks, several megabytes of every process that
// links it, while nothing else here needs it.
struct DeviceLibrary
{
    void (*registerAll)() = nullptr;
    unsigned (*version)() = nullptr;
};

const DeviceLibrary &deviceLibrary()
{
    // Loaded once per process, and a failed load is remembered too. The handle is never closed, so
    // the function pointers stay valid.
    static const DeviceLibrary library = [] {
        DeviceLibrary loaded;
        // The major version of the headers is part of the name, because another major version may
        // have a different binary interface.
        const QByteArray name = "libavdevice.so." + QByteArray::number(LIBAVDEVICE_VERSION_MAJOR);
        if (void *handle = dlopen(name.constData(), RTLD_NOW | RTLD_LOCAL)) {
            loaded.registerAll = reinterpret_cast<void (*)()>(dlsym(handle, "avdevice_register_all"));
            loaded.version = reinterpret_cast<unsigned (*)()>(dlsym(handle, "avdevice_version"));
        }
        return loaded;
    }();
    return library;
}

} // namespace

unsigned deviceLibraryVersion()
{
    const DeviceLibrary &library = deviceLibrary();
    return library.version ? library.version() : 0;
}

DeviceAudioSource::DeviceAudioSource()
    : d(std::make_unique<Private>())
{
}

DeviceAudioSource::~DeviceAudioSource()
{
    // Private holds the input as a raw pointer, so close() has to free it.
    close();
}

bool DeviceAudioSource::open(int sampleRate, int channels, QString *error)
{
    // Makes reopening possible: the old reader and input are gone before their state is replaced.
    close();
    const DeviceLibrary &library = deviceLibrary();
    if (!library.registerAll) {
        const QString text = QStringLiteral("cannot record sound from a device: libavdevice %1 is not installed")
                                 .arg(LIBAVDEVICE_VERSION_MAJOR);
        if (error)
            *error = text;
        return false;
    }
    static std::once_flag registered;
    // Registration must come before av_find_input_format(), which finds device formats only once
    // they are registered.
    std::call_once(registered, library.registerAll);
    QStringList reasons;
    for (const char *name : {"pulse", "alsa"}) {
        const AVInputFormat *format = av_find_input_format(name);
        if (!format) {
            reasons << QStringLiteral("%1: not built into FFmpeg").arg(QLatin1String(name));
            continue;
        }
        AVFormatContext *input = avformat_alloc_context();
        // Set before opening, so the callback also covers avformat_open_input(). It keeps a
        // pointer to Private, which stays at one address for the life of this object.
        input->interrupt_callback = {&Private::interrupted, d.get()};
        AVDictionary *options = nullptr;
        av_dict_set_int(&options, "sample_rate", sampleRate, 0);
        av_dict_set_int(&options, "channels", channels, 0);
        const int ret = avformat_open_input(&input, "default", format, &options);
        av_dict_free(&options);
        // avformat_open_input() frees the context itself on failure, so there is nothing to close
        // here.
        if (ret < 0) {
            reasons << QStringLiteral("%1: %2").arg(QLatin1String(name), avErrorText(ret));
            continue;
        }
        const AVCodecParameters *par = input->nb_streams > 0 ? input->streams[0]->codecpar : nullptr;
        // The rate and channel count above are only requests. The reader copies packet bytes as
        // s16 without converting, so anything but an exact match is refused.
        if (!par || par->codec_id != AV_CODEC_ID_PCM_S16LE || par->sample_rate != sampleRate
            || par->ch_layout.nb_channels != channels) {
            reasons << QStringLiteral("%1: the device does not offer s16 %2 Hz, %3 channels").arg(QLatin1String(name)).arg(sampleRate).arg(channels);
            avformat_close_input(&input);
            continue;
        }
        d->input = input;
        d->deviceName = QLatin1String(name);
        d->channels = channels;
        // At 48000 Hz stereo this is 192000 samples. It must be sized before the reader starts,
        // since push() takes indexes modulo its size.
        d->ring.assign(size_t(sampleRate) * size_t(channels) * 2, 0); // two seconds of slack
        d->readPos = d->fill = 0;
        d->silenceFrames = 0;
        QString reason;
        if (!d->reader.start([p = d.get()](std::stop_token stop) { p->readLoop(stop); }, &reason)) {
            reasons << QStringLiteral("%1: %2").arg(QLatin1String(name), reason);
            avformat_close_input(&d->input);
            d->deviceName.clear();
            // A thread that cannot start ends the search instead of moving on to the next backend.
            break;
        }
        qCDebug(lcOutput) << "Audio input opened through" << name;
        return true;
    }
    const QString text = QStringLiteral("No audio input available (%1)").arg(reasons.join(QStringLiteral("; ")));
    qCDebug(lcOutput).noquote() << text;
    if (error)
        *error = text;
    return false;
}

bool DeviceAudioSource::read(qint16 *samples, int frames)
{
    if (!d->input)
        return false;
    const size_t wanted = size_t(frames) * size_t(d->channels);
    size_t got = 0;
    {
        std::lock_guard lock(d->mutex);
        // Only whole frames are taken, so channels cannot swap places. With 2 channels, 960
        // samples wanted and 701 in the ring, 700 are copied, 260 are zeroed and 130 silence
        // frames are counted.
        got = std::min(wanted, d->fill - d->fill % size_t(d->channels));
        for (size_t i = 0; i < got; ++i)
            samples[i] = d->ring[(d->readPos + i) % d->ring.size()];
        d->readPos = (d->readPos + got) % d->ring.size();
        d->fill -= got;
    }
    if (got < wanted) {
        std::memset(samples + got, 0, (wanted - got) * sizeof(qint16));
        d->silenceFrames += qint64((wanted - got) / size_t(d->channels));
    }
    return true;
}

void DeviceAudioSource::close()
{
    // The reader uses the input without a lock, so it has to finish before the input is closed.
    d->reader.stop();
    // Left set, the flag would interrupt the next open() at once.
    d->stopping = false;
    if (d->input)
        avformat_close_input(&d->input);
    d->deviceName.clear();
}

qint64 DeviceAudioSource::silenceFrames() const
{
    return d->silenceFrames.load();
}

QString DeviceAudioSource::deviceName() const
{
    // Names the backend that opened, "pulse" or "alsa", and is empty when closed.
    return d->deviceName;
}

} // namespace quorvix::engine
