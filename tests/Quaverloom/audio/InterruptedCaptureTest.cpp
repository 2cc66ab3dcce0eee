// The capture a recording leaves when the program is killed: the note written beside it, the
// frames read from it whatever its header says, and the live capture that is never taken.

#include "AudioTestSupport.h"
#include "CaptureFixtures.h"

#include "audio/InterruptedCapture.h"
#include "storage/SongMetadataFile.h"

#include <gtest/gtest.h>

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

namespace qv {
namespace {

using test::HeaderSizes;

std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

CaptureNote sampleNote() {
    CaptureNote note;
    note.sampleRate = 44100;
    note.channels = 3;
    note.maxFragmentSeconds = 10.0;
    note.inputs = {{Uuid::random(), 2, Uuid::random(), Uuid::random(), "Take 2 \u201cvoice\u201d", 12.375},
                   {Uuid::random(), 0, Uuid::random(), Uuid::random(), "Take 1", 0.1}};
    return note;
}

// Faults: a field of the note lost on its way to the disk and back (an alignment that rounds, a
// take name, a start); a note naming a channel the capture does not have, a fragment length that
// would overflow, or a format the recorder never writes taken at its word.
TEST(CaptureNote, RoundTripsAndRefusesWhatCannotBeUsed) {
    CaptureNote note = sampleNote();
    EXPECT_EQ(decodeCaptureNote(encodeCaptureNote(note)), note);
    note.heardTime = 1234.5678901234567;
    note.firstFrameTime = 1234.1;
    note.inputLatency = 0.0053;
    EXPECT_EQ(decodeCaptureNote(encodeCaptureNote(note)), note);

    const std::string good = encodeCaptureNote(sampleNote());
    const auto edited = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    const std::vector<std::string> refused{
        "",
        "[]",
        good.substr(0, good.size() / 2),
        edited("\"channel\": 2", "\"channel\": 3"),
        edited("\"channel\": 2", "\"channel\": -1"),
        edited("\"channel\": 2", "\"channel\": 1.5"),
        edited("\"channels\": 3", "\"channels\": 0"),
        edited("\"maxFragmentSeconds\": 10.0", "\"maxFragmentSeconds\": 1e300"),
        edited("\"maxFragmentSeconds\": 10.0", "\"maxFragmentSeconds\": 0"),
        edited("\"sampleFormat\": \"float32\"", "\"sampleFormat\": \"pcm16\""),
        edited("\"version\": 1", "\"version\": 2"),
        edited("\"clipID\": \"", "\"clipID\": \"X"),
        edited("\"startTime\": 12.375", "\"startTime\": \"12\""),
        edited("\"takeName\"", "\"name\""),
    };
    for (const auto& text : refused)
        EXPECT_THROW(decodeCaptureNote(text), Error) << text;
}

// Faults: the frame count taken from the header (0 in a capture cut off, garbage or short in a
// damaged one) instead of from the file; a partial last frame read as a frame; a header the
// recorder never writes (integer samples, no data chunk) read as float samples; the samples of a
// channel read from another channel or place; the pieces not cut as a stop cuts them.
TEST(InterruptedCapture, ReadsEveryWholeFrameOnDiskWhateverTheHeaderSays) {
    struct Case {
        int channels;
        std::int64_t frames;
        HeaderSizes sizes;
        int extraBytes;
    };
    std::vector<Case> cases;
    for (const int channels : {1, 2, 3}) // three channels: the extensible header
        for (const auto sizes : {HeaderSizes::unfinished, HeaderSizes::pastTheEnd, HeaderSizes::short_, HeaderSizes::exact})
            for (const int extra : {0, 4 * channels - 1})
                cases.push_back({channels, 1000, sizes, extra});
    cases.push_back({2, 3, HeaderSizes::unfinished, 5}); // a few frames
    cases.push_back({2, 0, HeaderSizes::unfinished, 7}); // the header and part of a frame
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, " + std::to_string(c.frames) + " frames, sizes " +
                     std::to_string(static_cast<int>(c.sizes)) + ", extra " + std::to_string(c.extraBytes));
        test::SongFolder song;
        const auto file = song.file("temp_" + Uuid::random().toString() + ".wav");
        test::writeCapture(file, c.channels, c.frames, c.sizes, c.extraBytes, 1000);
        CaptureNote note;
        note.sampleRate = 1000;
        note.channels = c.channels;
        note.maxFragmentSeconds = 0.4;
        note.inputs = {{Uuid::random(), c.channels - 1, Uuid::random(), Uuid::random(), "Take 1", 0.0}};
        writeCaptureNote(file, note);

        auto found = InterruptedCapture::findIn(song.dir.path());
        ASSERT_EQ(found.captures.size(), 1u);
        const auto& capture = found.captures[0];
        ASSERT_TRUE(capture.note()) << capture.noteProblem();
        EXPECT_EQ(capture.frames(), c.frames);
        EXPECT_EQ(capture.channels(), c.channels);
        EXPECT_EQ(capture.sampleRate(), 1000);
        std::vector<std::pair<std::string, double>> pieces;
        capture.split(song.dir.path(), note.inputs, [&](const Uuid& clip, const std::filesystem::path& url, double duration, double offset) {
            EXPECT_EQ(clip, note.inputs[0].clipID);
            EXPECT_DOUBLE_EQ(offset, 0.4 * static_cast<double>(pieces.size()));
            pieces.emplace_back(url.filename().string(), duration);
        });
        std::vector<std::pair<std::string, double>> expected;
        for (std::int64_t at = 0, i = 0; at < c.frames; at += 400, ++i)
            expected.emplace_back(note.inputs[0].clipID.toString() + "_" + std::to_string(i) + ".wav",
                                  static_cast<double>(std::min<std::int64_t>(400, c.frames - at)) / 1000);
        EXPECT_EQ(pieces, expected);
        std::int64_t frame = 0;
        for (const auto& [name, duration] : pieces)
            for (const float v : test::monoSamples(song.file(name)))
                ASSERT_EQ(v, test::captureSample(frame++, c.channels - 1)) << name << " frame " << frame - 1;
        EXPECT_EQ(frame, c.frames);
    }

    // Nothing usable: no header, a header cut short, integer samples, no data chunk.
    test::SongFolder song;
    const auto named = [&] { return song.file("temp_" + Uuid::random().toString() + ".wav"); };
    test::putBytes(named(), {});
    auto bytes = test::fileBytes([&] {
        const auto f = song.dir.path() / "whole.wav";
        test::writeCapture(f, 2, 10);
        return f;
    }());
    test::putBytes(named(), std::vector<unsigned char>(bytes.begin(), bytes.begin() + 30));
    const auto pcm = named();
    writeAudioFile(pcm, AudioBuffer::silence({48000, 1}, 4800), AudioContainer::wav, SampleFormat::pcm16);
    auto noData = bytes;
    std::memcpy(noData.data() + test::dataSizeField(noData) - 4, "junk", 4);
    test::putBytes(named(), noData);
    const auto found = InterruptedCapture::findIn(song.dir.path());
    ASSERT_EQ(found.captures.size(), 4u);
    for (const auto& capture : found.captures)
        EXPECT_EQ(capture.frames(), 0) << capture.file().filename();
}

// Faults: no note beside the capture (a crash then loses the take), one without the alignment a
// stop would use, or one left behind after the stop; the capture being recorded found as one cut
// off, so a second open of the song would take it from under the recorder.
TEST(InterruptedCapture, TheRecorderNotesItsCaptureLocksItAndLeavesNothingAtItsStop) {
    test::SongFolder song;
    ManualAudioDevice* device = nullptr;
    AudioRecordingService service{[&] {
                                      auto d = std::make_unique<ManualAudioDevice>(0, 96);
                                      d->setClockOrigin(50.0);
                                      device = d.get();
                                      return d;
                                  },
                                  [] { return 2; }};
    const std::vector<RecordingInput> inputs{{Uuid::random(), 1, Uuid::random(), Uuid::random(), "Take 4", 3.5},
                                             {Uuid::random(), 0, Uuid::random(), Uuid::random(), "Take 1", 3.5}};
    for (const bool stop : {true, false}) {
        SCOPED_TRACE(stop ? "stopped" : "abandoned");
        service.prepareRecording(song.dir.path(), inputs[0].takeID, inputs);
        service.startRecording();
        const auto names = namesIn(song.audio);
        ASSERT_EQ(names.size(), 2u);
        const auto capture = song.file(names[1]);
        ASSERT_TRUE(isCaptureFileName(names[1])) << names[1];
        EXPECT_EQ(captureNotePath(capture), song.file(names[0]));
        CaptureNote note = decodeCaptureNote(readWholeFile(song.file(names[0])));
        EXPECT_EQ(note.inputs, inputs);
        EXPECT_EQ(note.channels, 2);
        EXPECT_EQ(note.sampleRate, 48000);
        EXPECT_EQ(note.maxFragmentSeconds, AudioRecordingService::maxFragmentDuration);
        EXPECT_FALSE(note.heardTime);

        device->render(256);
        service.alignCaptureTo(50.25);
        note = decodeCaptureNote(readWholeFile(song.file(names[0])));
        ASSERT_TRUE(note.heardTime && note.firstFrameTime);
        EXPECT_EQ(*note.heardTime, 50.25);
        EXPECT_EQ(*note.firstFrameTime, 50.0);
        EXPECT_EQ(note.inputLatency, 96.0 / 48000);

        const auto search = InterruptedCapture::findIn(song.dir.path());
        EXPECT_TRUE(search.captures.empty());
        EXPECT_EQ(search.busy, std::vector<std::string>{names[1]});
        EXPECT_EQ(namesIn(song.audio), names);
        if (stop) {
            service.stopRecording();
            for (const auto& name : namesIn(song.audio)) EXPECT_FALSE(name.starts_with("temp_")) << name;
        } else {
            service.cleanup();
            EXPECT_TRUE(namesIn(song.audio).empty());
        }
        for (const auto& name : namesIn(song.audio)) std::filesystem::remove(song.file(name));
    }

    // A note whose capture is gone goes; a capture some other process holds stays as it is.
    const auto held = song.file("temp_" + Uuid::random().toString() + ".wav");
    test::writeCapture(held, 1, 100);
    const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    CaptureNote stray = sampleNote();
    writeCaptureNote(song.file("temp_" + Uuid::random().toString() + ".wav"), stray);
    const auto search = InterruptedCapture::findIn(song.dir.path());
    EXPECT_TRUE(search.captures.empty());
    EXPECT_EQ(search.busy, std::vector<std::string>{held.filename().string()});
    EXPECT_EQ(namesIn(song.audio), std::vector<std::string>{held.filename().string()});
    ::close(fd);
}

} // namespace
} // namespace qv
