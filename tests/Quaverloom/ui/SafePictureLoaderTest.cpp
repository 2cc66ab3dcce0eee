// The avatar loader against a loopback server. The server speaks plain http, so these loaders accept
// http on 127.0.0.1 through their rule; the default rule's refusal of http is tested on its own.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QTest>

#include <atomic>
#include <chrono>
#include <thread>

#include "LoopbackHttpServer.h"
#include "ui/SafePictureLoader.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

std::string pngBytes(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

struct Outcome {
    bool loaded = false;
    QString reason;
    QSize size;
};

Outcome run(SafePictureLoader& loader, const QUrl& url) {
    Outcome out;
    bool done = false;
    QObject context;
    QObject::connect(&loader, &SafePictureLoader::loaded, &context, [&](const QImage& image) {
        out.loaded = true;
        out.size = image.size();
        done = true;
    });
    QObject::connect(&loader, &SafePictureLoader::failed, &context, [&](const QString& reason) {
        out.reason = reason;
        done = true;
    });
    loader.load(url);
    EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, 10000)) << url.toString().toStdString();
    return out;
}

class PictureLoading : public ::testing::Test {
protected:
    // Declared before the server, so they outlive the handlers still running when it stops.
    std::atomic<int> hits{0};
    std::atomic<bool> over{false};
    const std::string picture = pngBytes(40, 30);
    LoopbackHttpServer http;

    void SetUp() override {
        auto& s = http.server;
        s.Get("/avatar.png", [this](const httplib::Request&, httplib::Response& res) {
            ++hits;
            res.set_content(picture, "image/png");
        });
        s.Get("/huge.png", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(3 * 1024 * 1024, 'x'), "image/png");
        });
        // No length announced: the cap holds while the bytes arrive.
        s.Get("/stream.png", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("image/png", [](size_t offset, httplib::DataSink& sink) {
                if (offset >= 4u * 1024 * 1024) {
                    sink.done();
                    return true;
                }
                const std::string chunk(64 * 1024, 'x');
                return sink.write(chunk.data(), chunk.size());
            });
        });
        // Answers a good picture only once the test is over: "took too long" can come from the time cap alone.
        s.Get("/slow.png", [this](const httplib::Request&, httplib::Response& res) {
            for (int i = 0; i < 3000 && !over; ++i) std::this_thread::sleep_for(10ms);
            res.set_content(picture, "image/png");
        });
        s.Get("/page", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html>hello</html>", "text/html");
        });
        s.Get("/vector.svg", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'/>", "image/svg+xml");
        });
        s.Get("/lying.png", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("not a png at all", "image/png");
        });
        s.Get("/hop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/avatar.png"); });
        s.Get("/away", [this](const httplib::Request&, httplib::Response& res) {
            // Another host than the rule accepts.
            res.set_redirect("http://localhost:" + std::to_string(http.port()) + "/avatar.png");
        });
        s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
        http.start();
    }
    void TearDown() override { over = true; }

    SafePictureLoader::Limits loopbackLimits() {
        SafePictureLoader::Limits limits;
        limits.timeout = 500ms;
        limits.accepts = [](const QUrl& url) {
            return url.scheme() == "http" && url.host() == "127.0.0.1" && url.userInfo().isEmpty();
        };
        return limits;
    }
};

// Faults caught: a cap on announced length only, a timeout that never fires on a stalled server,
// any content type decoded, a redirect followed without the rule, an endless redirect chain.
TEST_F(PictureLoading, OutcomesOverTheLoopback) {
    struct Case {
        const char* path;
        bool loaded;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"/avatar.png", true, ""},
        {"/hop", true, ""},
        {"/huge.png", false, "too large"},
        {"/stream.png", false, "too large"},
        {"/slow.png", false, "took too long"},
        {"/page", false, "not a picture"},
        {"/vector.svg", false, "not a picture"},
        {"/lying.png", false, "not a picture"},
        {"/away", false, "redirect refused"},
        {"/loop", false, "too many redirects"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        SafePictureLoader loader(loopbackLimits(), nullptr);
        const auto out = run(loader, http.url(c.path));
        EXPECT_EQ(out.loaded, c.loaded) << out.reason.toStdString();
        EXPECT_EQ(out.reason.toStdString(), c.reason);
        if (c.loaded) {
            EXPECT_EQ(out.size, QSize(40, 30));
        }
        EXPECT_FALSE(loader.isLoading());
    }
}

// Fault: the default loader fetches over plain http, or with a user name in the address.
TEST_F(PictureLoading, TheDefaultRuleRefusesAnythingButHttpsWithoutSendingARequest) {
    SafePictureLoader loader(nullptr);
    const auto out = run(loader, http.url("/avatar.png"));
    EXPECT_FALSE(out.loaded);
    EXPECT_EQ(out.reason, "address refused");
    EXPECT_EQ(hits.load(), 0);

    struct Case {
        const char* url;
        bool accepted;
    };
    for (const auto& c : std::vector<Case>{{"https://pictures.example.com/a.png", true},
                                           {"HTTPS://pictures.example.com/a.png", true},
                                           {"http://pictures.example.com/a.png", false},
                                           {"https://user:secret@pictures.example.com/a.png", false},
                                           {"https:///a.png", false},
                                           {"file:///etc/passwd", false},
                                           {"ftp://pictures.example.com/a.png", false},
                                           {"not a url", false}})
        EXPECT_EQ(SafePictureLoader::isSecurePictureURL(QUrl(QString::fromLatin1(c.url))), c.accepted) << c.url;
}

// Fault: a second load lets the first one's answer through as well.
TEST_F(PictureLoading, ANewLoadAbandonsTheRunningOne) {
    SafePictureLoader loader(loopbackLimits(), nullptr);
    int answers = 0;
    QObject::connect(&loader, &SafePictureLoader::loaded, [&] { ++answers; });
    QObject::connect(&loader, &SafePictureLoader::failed, [&] { ++answers; });
    loader.load(http.url("/slow.png"));
    const auto out = run(loader, http.url("/avatar.png"));
    EXPECT_TRUE(out.loaded);
    QTest::qWait(800);
    EXPECT_EQ(answers, 1);
}

} // namespace
} // namespace qv::test
