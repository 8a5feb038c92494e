// SPDX-License-Identifier: LGPL-2.1-or-later
// What quorvix-capture does with a camera's own settings and with its survey.
#include "cameracommands.h"

#include "capturecommands.h"

#include "engine/output/files/atomicfile.h"
#include "engine/output/presets/camerasettingsstore.h"
#include "engine/source/camerasurvey.h"
#include "engine/source/driverlist.h"
#include "engine/source/formatrange.h"
#include "engine/source/framesource.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <unistd.h>

using namespace quorvix::engine;

namespace capturetool {

namespace {

// Driver --driver of a fresh listing, opened but not streaming, with --camera-settings put on it;
// null after saying why not (`exitCode` says how the tool ends then).
std::unique_ptr<FrameSource> openIdle(const Options &options, DriverInfo *driver, int *exitCode)
{
    // The driver number is an index into a listing, and this listing is taken anew, so the number
    // is checked against it before use.
    const QList<DriverInfo> drivers = listDrivers();
    if (options.driver < 0 || options.driver >= drivers.size()) {
        printError(QStringLiteral("no driver %1 any more (see --list)").arg(options.driver));
        *exitCode = kExitUsage;
        return nullptr;
    }
    *driver = drivers.at(options.driver);
    QString error;
    std::unique_ptr<FrameSource> source = openFrameSource(*driver, &error);
    if (!source) {
        printError(error);
        *exitCode = kExitFailed;
        return nullptr;
    }
    // The settings go on after the source is open and before the caller sees it. When settingsFor
    // refuses the file it has already printed the reason and set the exit code, and returning null
    // closes the source again.
    if (!options.cameraSettingsPath.isEmpty()) {
        const std::optional<CameraSettings> wanted = settingsFor(*driver, options, exitCode);
        if (!wanted)
            return nullptr;
        // Problems are reported but do not fail the opening; the source is returned all the same.
        // The loop runs over a member of the temporary result, which lives until the loop ends.
        for (const QString &problem : applyCameraSettings(*source, *wanted).problems)
            printLine(QStringLiteral("camera settings: %1").arg(problem));
    }
    return source;
}

} // namespace

// The --camera-settings file for `driver`, or nothing after saying why not (`exitCode` says how
// the tool ends then).
std::optional<CameraSettings> settingsFor(const DriverInfo &driver, const Options &options, int *exitCode)
{
    QString error;
    std::optional<CameraSettings> settings = loadCameraSettingsFile(options.cameraSettingsPath, &error);
    // An unreadable file ends the tool with kExitFailed, while a file from another camera below
    // ends it with kExitUsage, since adding an option can put that right.
    if (!settings) {
        printError(QStringLiteral("--camera-settings: %1").arg(error));
        *exitCode = kExitFailed;
        return std::nullopt;
    }
    // Another camera's values may be harmless or may not (an exposure that suits one sensor
    // blinds another): only when asked.
    if (settings->identity != driver.identity && !options.forceCameraSettings) {
        printError(QStringLiteral("--camera-settings: \"%1\" holds the settings of %2 (%3), not of driver %4, %5 (%6); "
                                  "add --force-camera-settings to apply them anyway")
                       .arg(options.cameraSettingsPath, settings->camera, settings->identity)
                       .arg(options.driver)
                       .arg(driver.name, driver.identity.isEmpty() ? QStringLiteral("no identity") : driver.identity));
        *exitCode = kExitUsage;
        return std::nullopt;
    }
    return settings;
}

// Reads the settings from the device itself through openIdle. With --camera-settings given as
// well, openIdle has applied that file first, so what is saved is what the camera reports
// afterwards.
int saveCameraSettingsCommand(const Options &options)
{
    DriverInfo driver;
    int exitCode = kExitOk;
    // Opened, not started: the values need no stream.
    const std::unique_ptr<FrameSource> source = openIdle(options, &driver, &exitCode);
    if (!source)
        return exitCode;
    // Tested before anything is read or written, so no file is left behind whose identity
    // settingsFor could not match to a camera.
    if (driver.identity.isEmpty()) {
        printError(QStringLiteral("%1 cannot be told from other cameras (no udev link, no bus position), so there is "
                                  "nothing to tie its settings to").arg(driver.name));
        return kExitFailed;
    }
    QString error;
    const CameraSettings settings = readCameraSettings(*source);
    if (!saveCameraSettingsFile(options.saveCameraSettingsPath, settings, &error)) {
        printError(error);
        return kExitFailed;
    }
    std::printf("camera: %s\nidentity: %s\nformat: %s %dx%d %g fps\ncontrols: %lld\nfile: %s\n", qPrintable(settings.camera),
                qPrintable(settings.identity), qPrintable(settings.format.pixelFormat), settings.format.size.width(),
                settings.format.size.height(), settings.format.frameRate, static_cast<long long>(settings.controls.size()),
                qPrintable(options.saveCameraSettingsPath));
    return kExitOk;
}

// Works in three stages: choose the modes, let surveyCamera measure them on a second thread while
// this one watches for signals, then print the table and advice and write the asked-for files. The
// source is declared before the thread, which uses it by reference, and so outlives it.
int surveyCommand(const Options &options)
{
    DriverInfo driver;
    int exitCode = kExitOk;
    const std::unique_ptr<FrameSource> source = openIdle(options, &driver, &exitCode);
    if (!source)
        return exitCode;
    const bool terminal = isatty(STDERR_FILENO) == 1;
    const bool showProgress = options.movie.progress == ProgressMode::Always
                              || (options.movie.progress == ProgressMode::Auto && terminal);
    // Without --size the list `only` stays empty, which leaves the choice of modes to
    // surveyCamera.
    SurveyOptions surveyOptions;
    surveyOptions.secondsPerMode = options.surveySecondsPerMode;
    if (options.size) {
        // The modes of that size alone.
        const QList<FormatChoice> offered = source->formats();
        for (const SurveyMode &mode : surveyModes(offered))
            if (mode.size == *options.size)
                surveyOptions.only.append(mode);
        // A size off the list that a pixel format's range takes: at the rates listed nearby.
        QStringList seen;
        for (const FormatChoice &format : offered) {
            // entryFor looks up the listed entry that would serve this pixel format at the asked
            // size. Null means the format cannot take it, and an entry of exactly that size was
            // already added above. `seen` keeps a format listed at several sizes from adding its
            // modes more than once.
            const FormatChoice *entry = entryFor(offered, FormatChoice(*options.size, format.pixelFormat, format.fourcc));
            if (!entry || entry->size == *options.size || seen.contains(format.pixelFormat))
                continue;
            seen.append(format.pixelFormat);
            // One mode for each rate of the entry: with 30 and 15 listed, 800x600 is added twice,
            // once at each rate. An entry without rates still gives one mode, at rate 0.
            for (double rate : entry->frameRates.isEmpty() ? QList<double>{0} : entry->frameRates)
                surveyOptions.only.append({entry->pixelFormat, entry->fourcc, *options.size, rate});
        }
        // Must be caught here, because an empty list further down would look the same as no --size
        // at all.
        if (surveyOptions.only.isEmpty()) {
            printError(QStringLiteral("--size %1: %2 offers no mode of that size (see --formats)").arg(QStringLiteral("%1x%2").arg(options.size->width()).arg(options.size->height()), driver.name));
            return kExitUsage;
        }
    }
    SurveyProgress progress;
    // Called by surveyCamera, which runs on the survey thread. The lambda refers to locals of this
    // function, and these stay alive until that thread has been joined.
    progress.starting = [&](int index, int count, const SurveyMode &mode) {
        if (!showProgress)
            return;
        // The index counts from zero: index 0 of 12 shows as "mode 1 of 12".
        const QString line = QStringLiteral("mode %1 of %2: %3").arg(index + 1).arg(count).arg(mode.text());
        // On a terminal one line that updates in place; elsewhere a line each.
        std::fprintf(stderr, terminal ? "\r\033[Kquorvix-capture: %s" : "quorvix-capture: %s\n", qPrintable(line));
        std::fflush(stderr);
    };
    // On a thread of its own, so that a signal ends it between two frames.
    SurveyReport report;
    {
        // Declared before the thread so that it is destroyed after the join, as the thread still
        // writes to it at its end.
        std::atomic<bool> done{false};
        std::jthread survey([&](std::stop_token stop) {
            // The report is a plain object without a lock. This thread alone touches it until the
            // join at the end of the block, and only then does the main thread read it.
            report = surveyCamera(*source, surveyOptions, stop, progress);
            done = true;
        });
        // The signal handler merely sets a flag, so it is looked at every 50 ms. After a stop
        // request the loop keeps waiting for surveyCamera to return, which keeps the results
        // gathered so far; asking for the stop again on later rounds changes nothing.
        while (!done) {
            if (endRequested())
                survey.request_stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    } // joined
    // Clears the last in-place progress line, so that the table does not start behind it.
    if (showProgress && terminal)
        std::fprintf(stderr, "\r\033[K");
    // The column widths here and in the row format below must be changed together, or the headings
    // no longer stand over their values.
    std::printf("%-32s %9s %9s %7s %9s %9s %9s %9s %6s %7s %6s %9s %11s\n", "mode", "fps asked", "measured", "off %", "median ms",
                "p95 ms", "p99 ms", "max ms", "lost", "damaged", "missed", "first ms", "bytes/frame");
    for (const SurveyModeResult &m : report.modes) {
        // A mode that did not stream has no measurements, so its row ends after the asked rate
        // with the reason.
        if (!m.streamed) {
            std::printf("%-32s %9g  %s\n", qPrintable(m.mode.text()), m.mode.frameRate,
                        qPrintable(QStringLiteral("refused: %1%2").arg(m.error, m.noBandwidth ? QStringLiteral(" (USB bandwidth)") : QString())));
            continue;
        }
        const IntervalStats &s = m.intervals;
        std::printf("%-32s %9g %9.2f %7.1f %9.2f %9.2f %9.2f %9.2f %6lld %7lld %6lld %9.1f %11.0f\n", qPrintable(m.mode.text()),
                    m.mode.frameRate, m.measuredRate, m.offPercent, s.medianMs, s.p95Ms, s.p99Ms, s.maximumMs,
                    static_cast<long long>(m.lostByCamera), static_cast<long long>(m.damaged), static_cast<long long>(m.missedByProgram),
                    m.firstFrameMs, m.bytesPerFrame);
    }
    for (const SurveyAdvice &a : report.advice)
        std::printf("advice: %s%s (%s); setting: %s\n", a.mode.isEmpty() ? "" : qPrintable(a.mode + QStringLiteral(": ")),
                    qPrintable(a.finding), qPrintable(a.measurement), qPrintable(a.setting));
    // A survey cut short still prints its rows and writes its files, and the exit code does not
    // change for it.
    if (report.stopped)
        std::printf("stopped: after %lld modes\n", static_cast<long long>(report.modes.size()));
    // Pushes the table out before the files are written, so that it is already there if a write
    // fails.
    std::fflush(stdout);
    int result = kExitOk;
    // An empty path means the file was not asked for. A failure is noted in the result instead of
    // returning, so a JSON file that cannot be written does not keep the CSV file from being
    // tried.
    const auto write = [&](const QString &path, const QByteArray &bytes) {
        QString why;
        if (!path.isEmpty() && !writeFileAtomically(path, bytes.constData(), bytes.size(), &why)) {
            printError(why);
            result = kExitFailed;
        }
    };
    write(options.surveyJsonPath, surveyToJson(report));
    write(options.surveyCsvPath, surveyToCsv(report));
    return result;
}

} // namespace capturetool
