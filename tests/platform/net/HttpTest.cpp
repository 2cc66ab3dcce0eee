/*
 * Exercises net::HttpClient end to end against servers on the loopback interface:
 * LoopbackHttpServer serves httplib routes, and RawTcpServer hands each accepted socket to a
 * lambda that writes short, stalled or missing answers by hand. Each test registers its routes and
 * starts its server, builds a request with get(), adjusts fields such as the size cap, timeout,
 * cancel token, body file or bearer, and sends it with send() or download(). It then blocks on the
 * future with await(). Successful answers are checked field by field, while failures are reduced
 * by failureOf() to their NetErrorKind, so each case names the one class of error it expects.
 */
#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "AwaitFuture.h"
#include "TempDir.h"
#include "net/Http.h"
#include "servers/LoopbackHttpServer.h"
#include "servers/RawTcpServer.h"

namespace qv::test {
namespace {

using net::HttpClient;
using net::HttpRequest;
using net::NetError;
using net::NetErrorKind;

// Only the URL is set, so method, headers, caps and timeouts keep the HttpRequest defaults until a
// test overrides them.
HttpRequest get(const std::string& url) {
    HttpRequest request;
    request.url = QUrl(QString::fromStdString(url));
    return request;
}

// Awaits the future and returns the kind carried by the NetError it throws. A request that
// succeeds is recorded as a test failure, and exceptions of any other type are not caught and
// reach the test.
NetErrorKind failureOf(QFuture<net::HttpResponse> future) {
    try {
        await(future);
    } catch (const NetError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "the request succeeded";
    return NetErrorKind::other;
}

// Reads the file whole in binary mode. If the file cannot be opened, the stream is already failed
// and the result is an empty string, not an error.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Http, AnswersOfAnyStatusAreResponsesWithTheirBodyAndHeaders) {
    LoopbackHttpServer peer;
    peer.server.Get("/ok", [](const httplib::Request& req, httplib::Response& res) {
        res.set_header("X-Echo", req.get_header_value("X-Ask"));
        res.set_content("hello", "text/plain");
    });
    peer.server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("nope", "text/plain");
    });
    peer.start();
    HttpClient client;
    auto request = get(peer.base() + "/ok");
    request.header("X-Ask", "42");
    const auto ok = await(client.send(request));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "hello");
    // Header lookup is expected to ignore case: the server set X-Echo and the test asks for
    // x-echo.
    EXPECT_EQ(ok.headerValue("x-echo"), QByteArray("42"));
    const auto missing = await(client.send(get(peer.base() + "/missing")));
    EXPECT_EQ(missing.status, 404);
    // A 404 still resolves the future as a response rather than an error; ok() is false and the
    // body is kept.
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(missing.body, "nope");
}

TEST(Http, AddressesOtherThanHttpsOrLoopbackHttpAreRefusedBeforeSending) {
    // Refused: plain http to a host that is not a loopback literal (even localhost by name), other
    // schemes, and https with no host.
    for (const char* url : {"http://example.com/", "http://localhost:1/", "http://10.0.0.1/", "ftp://127.0.0.1/",
                            "file:///etc/passwd", "https:///nohost"}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(net::isAllowedUrl(QUrl(url)));
    }
    // Allowed: any https host, and plain http to a literal loopback address such as 127.x.x.x or
    // [::1].
    for (const char* url : {"https://example.com/", "http://127.0.0.1:8/", "http://127.9.9.9/", "http://[::1]:80/"}) {
        SCOPED_TRACE(url);
        EXPECT_TRUE(net::isAllowedUrl(QUrl(url)));
    }
    HttpClient client;
    // send() applies the same rule and fails with insecure.
    EXPECT_EQ(failureOf(client.send(get("http://example.com/"))), NetErrorKind::insecure);
}

TEST(Http, SizeCapHoldsOnTheDeclaredLengthAndWhileReading) {
    LoopbackHttpServer peer;
    // /declared announces 2000 bytes by length and /chunked sends 20 chunks of 500 with no length,
    // so the cap of 1000 must be caught both from the header and while counting bytes.
    peer.server.Get("/declared", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(2000, 'x'), "text/plain");
    });
    peer.server.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
            for (int i = 0; i < 20; ++i)
                sink.write(std::string(500, 'y').data(), 500);
            sink.done();
            return true;
        });
    });
    peer.start();
    HttpClient client;
    for (const char* path : {"/declared", "/chunked"}) {
        SCOPED_TRACE(path);
        auto request = get(peer.base() + path);
        request.maxResponseBytes = 1000;
        EXPECT_EQ(failureOf(client.send(request)), NetErrorKind::tooLarge);
    }
    // A cap equal to the body size is accepted, so the limit is inclusive: 2000 bytes under a cap
    // of 2000 succeed.
    auto exact = get(peer.base() + "/declared");
    exact.maxResponseBytes = 2000;
    EXPECT_EQ(await(client.send(exact)).body.size(), 2000);
}

TEST(Http, TransportFailuresAreClassified) {
    // Promises 100 bytes by Content-Length but writes only 10 before the socket closes, so the
    // answer ends early.
    RawTcpServer shortBody([](int fd) {
        RawTcpServer::readHead(fd);
        RawTcpServer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    });
    // Reads the request head and then never answers, draining input until the client drops the
    // connection.
    RawTcpServer silent([](int fd) {
        RawTcpServer::readHead(fd);
        char c;
        while (::read(fd, &c, 1) > 0) {
        }
    });
    // Closes each connection at once without writing a reply.
    RawTcpServer closesAtOnce([](int) {});
    int closedPort;
    {
        RawTcpServer gone([](int) {});
        closedPort = gone.port();
    }
    LoopbackHttpServer plain;
    plain.server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
    plain.start();

    struct Case {
        std::string url;
        NetErrorKind expected;
    };
    const std::vector<Case> cases = {
        {shortBody.base() + "/", NetErrorKind::truncated},
        {silent.base() + "/", NetErrorKind::timedOut},
        {closesAtOnce.base() + "/", NetErrorKind::lost},
        {"http://127.0.0.1:" + std::to_string(closedPort) + "/", NetErrorKind::refused},
        {"https://127.0.0.1:" + std::to_string(plain.port()) + "/", NetErrorKind::tls},
    };
    HttpClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto request = get(c.url);
        // The short inactivity timeout keeps the silent case to about 300 ms; it is set on every
        // case alike.
        request.inactivityTimeout = std::chrono::milliseconds(300);
        EXPECT_EQ(failureOf(client.send(request)), c.expected);
    }
}

TEST(Http, CancellingStopsARequestUnderWay) {
    std::atomic<bool> arrived = false;
    RawTcpServer silent([&](int fd) {
        RawTcpServer::readHead(fd);
        arrived = true;
        char c;
        while (::read(fd, &c, 1) > 0) {
        }
    });
    HttpClient client;
    auto request = get(silent.base() + "/");
    request.cancel = std::make_shared<net::CancelToken>();
    auto future = client.send(request);
    // Cancelling only after the server has read the head ensures the request is under way, not
    // stopped before it connects.
    ASSERT_TRUE(pumpUntil([&] { return arrived.load(); }));
    request.cancel->cancel();
    EXPECT_EQ(failureOf(future), NetErrorKind::cancelled);
}

TEST(Http, RedirectsAreFollowedOnlyWithoutCredentialsAndOnlyToAllowedAddresses) {
    LoopbackHttpServer peer;
    std::atomic<int> targetHits = 0;
    std::string seenAuthorization;
    peer.server.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/target"); });
    peer.server.Get("/away", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("http://example.com/steal");
    });
    peer.server.Get("/target", [&](const httplib::Request& req, httplib::Response& res) {
        ++targetHits;
        seenAuthorization = req.get_header_value("Authorization");
        res.set_content("arrived", "text/plain");
    });
    peer.start();
    HttpClient client;
    // A relative redirect on the same server is followed, and /target is reached exactly once.
    EXPECT_EQ(await(client.send(get(peer.base() + "/moved"))).body, "arrived");
    EXPECT_EQ(targetHits, 1);

    auto withToken = get(peer.base() + "/moved");
    // With a bearer credential the redirect is refused outright, so /target is never reached and
    // targetHits stays 1.
    withToken.bearer("secret-token");
    EXPECT_EQ(failureOf(client.send(withToken)), NetErrorKind::redirectRefused);
    EXPECT_EQ(targetHits, 1) << "the credential must not travel to the redirect target";

    // A redirect to plain http on a non-loopback host fails with insecure, the same check that
    // guards the first address.
    EXPECT_EQ(failureOf(client.send(get(peer.base() + "/away"))), NetErrorKind::insecure);
}

TEST(Http, FileBodiesAreStreamedFromDisk) {
    TempDir dir;
    const std::string content(300000, 'a');
    std::ofstream(dir / "upload.bin", std::ios::binary) << content;
    LoopbackHttpServer peer;
    std::string received;
    peer.server.Put("/upload", [&](const httplib::Request& req, httplib::Response& res) {
        // Records the whole body that arrived so the uploaded file can be compared byte for byte.
        received = req.body;
        res.status = 204;
    });
    peer.start();
    HttpClient client;
    auto request = get(peer.base() + "/upload");
    request.method = "PUT";
    request.bodyFile = dir / "upload.bin";
    EXPECT_EQ(await(client.send(request)).status, 204);
    EXPECT_EQ(received, content);

    // A body file that does not exist fails the request with the file kind.
    request.bodyFile = dir / "absent.bin";
    EXPECT_EQ(failureOf(client.send(request)), NetErrorKind::file);
}

TEST(Http, DownloadsReplaceTheTargetOnlyWhenTheWholeAnswerArrived) {
    TempDir dir;
    const std::string content(700000, 'z');
    LoopbackHttpServer peer;
    peer.server.Get("/file", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(content, "application/octet-stream");
    });
    peer.server.Get("/error", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content("broken", "text/plain");
    });
    peer.start();
    RawTcpServer shortBody([](int fd) {
        RawTcpServer::readHead(fd);
        RawTcpServer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    });
    const auto target = dir / "song.sqlite";
    // The target starts as "old" so every failing case below can prove it was left untouched.
    std::ofstream(target) << "old";
    HttpClient client;

    auto failing = get(peer.base() + "/error");
    // A 500 answer resolves as a response carrying its body, yet the target keeps its old content.
    const auto answer = await(client.download(failing, target));
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, "broken");
    EXPECT_EQ(readFile(target), "old");

    EXPECT_EQ(failureOf(client.download(get(shortBody.base() + "/"), target)), NetErrorKind::truncated);
    EXPECT_EQ(readFile(target), "old");

    auto capped = get(peer.base() + "/file");
    capped.maxResponseBytes = 1000;
    EXPECT_EQ(failureOf(client.download(capped, target)), NetErrorKind::tooLarge);
    EXPECT_EQ(readFile(target), "old");

    auto whole = get(peer.base() + "/file");
    whole.maxResponseBytes = 1 << 20;
    // A check that refuses the complete file fails the download with its own error, before the rename.
    net::DownloadOptions refusing;
    std::string checked;
    // check receives the fully downloaded file before it takes the target's place. Its exception
    // comes out of the future unchanged, and the target is not replaced.
    refusing.check = [&](const std::filesystem::path& file) {
        checked = readFile(file);
        throw std::runtime_error("not a song");
    };
    try {
        await(client.download(whole, target, refusing));
        ADD_FAILURE() << "a refused download succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "not a song");
    }
    EXPECT_EQ(checked, content) << "the check saw the whole answer";
    EXPECT_EQ(readFile(target), "old");

    // Only this complete, unchecked download replaces the target. A directory holding exactly one
    // entry shows no temporary file remains.
    EXPECT_EQ(await(client.download(whole, target)).status, 200);
    EXPECT_EQ(readFile(target), content);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1)
        << "no temporary file is left beside the target";
}

// Catches: a client destroyed while a download is synced and checked off its thread: the worker
// touching the freed client, the future never ending, or a partial file left under the target.
TEST(Http, ClientGoneWhileADownloadIsStored) {
    TempDir dir;
    const std::string content(300000, 'q');
    LoopbackHttpServer peer;
    peer.server.Get("/file", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(content, "application/octet-stream");
    });
    peer.start();
    const auto target = dir / "take.wav";
    std::atomic<bool> checking = false;
    net::DownloadOptions slow;
    // The 200 ms sleep holds the download inside its check long enough to destroy the client while
    // the file is being stored.
    slow.check = [&](const std::filesystem::path&) {
        checking = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    };
    auto client = std::make_unique<HttpClient>();
    auto request = get(peer.base() + "/file");
    request.maxResponseBytes = 1 << 20;
    auto future = client->download(request, target, slow);
    ASSERT_TRUE(pumpUntil([&] { return checking.load(); }, 10000));
    // Destroying the client is expected to wait for the store to finish: afterward the future is
    // finished, the target is whole and it is the directory's only file.
    client.reset();
    EXPECT_TRUE(future.isFinished());
    EXPECT_TRUE(readFile(target) == content) << "the file under way is stored whole";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

} // namespace
} // namespace qv::test
