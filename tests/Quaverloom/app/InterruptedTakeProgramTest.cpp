// The program killed in the middle of a take (kill -9: nothing of it runs again), then started
// again: each run the program itself in a process of its own, recording from a JACK server this
// test starts.

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>

#include "../audio/CaptureFixtures.h"
#include "../audio/JackServer.h"
#include "../audio/JackAnswers.h"
#include "TakeChildEnvironment.h"
#include "PrivateDisplay.h" // the child's window on a display of its own
#include "TempDir.h"
#include "audio/engine/AudioDevice.h"
#include "audio/engine/AudioOutput.h"
#include "model/NumberText.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

void startProgram(QProcess& process, const fs::path& home, const QStringList& arguments, bool checkLeaks) {
    process.setProcessEnvironment(takeChildEnvironment(home, checkLeaks));
    process.start(QStringLiteral(QV_TAKE_CHILD), arguments);
}

struct ProgramRun {
    int exitCode = -1;
    QString out, err;
};

ProgramRun runProgram(const fs::path& home, const QStringList& arguments, bool checkLeaks) {
    QProcess process;
    startProgram(process, home, arguments, checkLeaks);
    // A sanitized start of the whole program can take long on a loaded machine; this only ends a hang.
    if (!process.waitForFinished(240000)) {
        process.kill();
        process.waitForFinished();
    }
    ProgramRun run;
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

QRegularExpressionMatch line(const QString& text, const char* pattern) {
    return QRegularExpression(QString::fromLatin1(pattern), QRegularExpression::MultilineOption).match(text);
}

// Faults caught: a take cut off by a kill lost though its samples are on disk (nothing reads the
// capture, or its header's frame count of 0 is believed); the take made only in memory, so the
// start after it has nothing; its fragments holding other samples than the capture (a misread
// header, a channel or a frame out of place), cut otherwise than a stop cuts them, or not played
// by the song; the capture left behind; the user not told.
TEST(InterruptedTakeProgram, AKilledTakeIsThereAtTheNextOpenHoldingWhatItsCaptureHeld) {
    JackServer jack(256);
    ASSERT_TRUE(answers(jack)) << "jackd could not be started";
    TempDir home;
    fs::create_directories(home.path() / "lv2");

    // The take under way, killed once its capture holds a second. A JACK client leaves 240 bytes
    // that LeakSanitizer cannot name: the runs that open the device go without the leak check.
    QProcess recording;
    startProgram(recording, home.path(), {"record", "hold"}, false);
    QString out;
    QElapsedTimer guard;
    guard.start();
    while (!line(out, "^capture (.+)$").hasMatch() && recording.state() != QProcess::NotRunning &&
           guard.elapsed() < 240000)
        if (recording.waitForReadyRead(1000)) out += QString::fromUtf8(recording.readAllStandardOutput());
    const auto take = line(out, "^take (\\S+) (\\S+)$");
    const auto captured = line(out, "^capture (.+)$");
    if (!captured.hasMatch()) recording.kill();
    ASSERT_TRUE(take.hasMatch() && captured.hasMatch())
        << out.toStdString() << QString::fromUtf8(recording.readAllStandardError()).toStdString();
    ASSERT_EQ(::kill(static_cast<pid_t>(recording.processId()), SIGKILL), 0);
    ASSERT_TRUE(recording.waitForFinished(60000));
    EXPECT_EQ(recording.exitStatus(), QProcess::CrashExit);

    // The capture as the kill left it: a header saying 0 frames, and its samples. A known signal
    // goes in their place (the test server's input is silence), with part of one more frame.
    const fs::path capture = captured.captured(1).toStdString();
    auto bytes = fileBytes(capture);
    const std::size_t sizeField = dataSizeField(bytes);
    ASSERT_GT(sizeField, 0u);
    EXPECT_EQ(bytes[sizeField] | bytes[sizeField + 1] | bytes[sizeField + 2] | bytes[sizeField + 3], 0);
    const std::size_t dataStart = sizeField + 4;
    const auto frames = static_cast<std::int64_t>((bytes.size() - dataStart) / 4);
    ASSERT_GE(frames, 48000);
    for (std::int64_t k = 0; k < frames; ++k) {
        const float v = captureSample(k, 0);
        std::memcpy(bytes.data() + dataStart + 4 * k, &v, 4);
    }
    bytes.resize(dataStart + 4 * static_cast<std::size_t>(frames));
    bytes.push_back(0x3F);
    bytes.push_back(0x01);
    putBytes(capture, bytes);
    ASSERT_TRUE(fs::exists(fs::path(capture).replace_extension(".json"))) << "no note beside the capture";

    // The next start, opening the song.
    const fs::path exported = home.path() / "exported.wav";
    const ProgramRun opened =
        runProgram(home.path(), {"open", take.captured(1), take.captured(2), QString::fromStdString(exported.string())}, false);
    EXPECT_EQ(opened.exitCode, 0) << opened.out.toStdString() << opened.err.toStdString();
    EXPECT_TRUE(opened.out.contains("take listed")) << opened.out.toStdString() << opened.err.toStdString();
    const auto files = line(opened.out, "^fragments (\\d+) files (\\d+) frames (\\d+)$");
    ASSERT_TRUE(files.hasMatch()) << opened.out.toStdString() << opened.err.toStdString();
    EXPECT_EQ(files.captured(1).toInt(), (frames + 479999) / 480000) << "ten-second fragments";
    EXPECT_EQ(files.captured(2), files.captured(1)) << "a fragment's file is missing";
    EXPECT_EQ(files.captured(3).toLongLong(), frames);
    EXPECT_TRUE(opened.out.contains("finish commits 1")) << opened.out.toStdString();
    const std::string seconds = fixedText(static_cast<double>(frames) / 48000, 1);
    EXPECT_TRUE(opened.out.contains(QString::fromStdString(
        "notice Recording error: Recovered the take cut off when Quaverloom last ended (" + seconds + "s).")))
        << opened.out.toStdString();
    EXPECT_TRUE(opened.out.contains("captures 0")) << opened.out.toStdString();
    // For a person to look at: the song screen with its line.
    const auto shots = fs::path(QV_TEST_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);
    std::error_code ec;
    fs::copy_file(exported.string() + ".png", shots / "interrupted-take-recovered.png", fs::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << ec.message() << "\n" << opened.out.toStdString();

    // The fragments hold the capture's frames, in order.
    std::int64_t frame = 0;
    auto it = QRegularExpression("^fragment (\\S+) (\\S+)$", QRegularExpression::MultilineOption).globalMatch(opened.out);
    while (it.hasNext()) {
        const auto fragment = it.next();
        EXPECT_NEAR(fragment.captured(2).toDouble(), static_cast<double>(frame) / 48000, 1e-6);
        const auto samples = monoSamples(capture.parent_path() / fragment.captured(1).toStdString());
        EXPECT_LE(samples.size(), 480000u);
        for (std::size_t k = 0; k < samples.size(); ++k, ++frame)
            ASSERT_EQ(samples[k], captureSample(frame, 0)) << fragment.captured(1).toStdString() << " sample " << k;
    }
    EXPECT_EQ(frame, frames);
    for (const auto& entry : fs::directory_iterator(capture.parent_path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("temp_")) << entry.path();

    // Played: the track's export renders the capture's frames from the song's start.
    ASSERT_TRUE(opened.out.contains("exported")) << opened.out.toStdString();
    AudioFile render = AudioFile::open(exported);
    ASSERT_GE(render.frames(), frames);
    const AudioBuffer heard = render.readRange({0, frames});
    double gain = 0;
    for (std::int64_t k = 0; k < frames && gain == 0; ++k)
        if (std::abs(captureSample(k, 0)) > 0.01f) gain = heard.at(k, 0) / captureSample(k, 0);
    EXPECT_GT(gain, 0.3);
    double worst = 0;
    for (std::int64_t k = 0; k < frames; ++k)
        for (int c = 0; c < heard.format.channels; ++c)
            worst = std::max(worst, std::abs(heard.at(k, c) - gain * captureSample(k, 0)));
    EXPECT_LT(worst, 1e-5) << "the render is not the take";

    // Saved: a start after that finds the take as it was made.
    const ProgramRun again = runProgram(home.path(), {"report", take.captured(1), take.captured(2)}, true);
    EXPECT_EQ(again.exitCode, 0) << again.err.toStdString();
    EXPECT_TRUE(again.out.contains("take listed")) << again.out.toStdString();
    EXPECT_TRUE(again.out.contains(files.captured(0))) << again.out.toStdString();
    EXPECT_TRUE(again.out.contains("finish commits 1")) << again.out.toStdString();
}

} // namespace
} // namespace qv::test
