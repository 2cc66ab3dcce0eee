// The model download against a loopback server serving archives the test builds.

#include <QCoreApplication>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QCryptographicHash>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "AwaitFuture.h"
#include "LoopbackHttpServer.h"
#include "TempDir.h"
#include "ZipBuilder.h"
#include "net/Http.h"
#include "separation/ModelDownloadError.h"
#include "separation/ModelDownloadService.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using separation::ModelDownloadService;

const std::string package = ModelDownloadService::packageName;

std::string text(const std::vector<std::uint8_t>& data) {
    return {data.begin(), data.end()};
}

std::string sha256(const std::string& data) {
    return QCryptographicHash::hash(QByteArray::fromStdString(data), QCryptographicHash::Sha256).toHex().toStdString();
}

std::string goodArchive() {
    std::vector<std::uint8_t> graph(200000);
    for (std::size_t i = 0; i < graph.size(); ++i) graph[i] = static_cast<std::uint8_t>(i * 7 % 13);
    return text(buildZip({{package + "/", {}},
                          {package + "/model.onnx", graph, 8},
                          {package + "/meta/info.txt", bytes("weights v1")}}));
}

// Every file and folder under `root`, relative.
std::set<std::string> listing(const fs::path& root) {
    std::set<std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(fs::relative(e.path(), root).string());
    return out;
}

// A loopback model store: one archive path, answering as the test says, counting requests.
struct Store {
    LoopbackHttpServer http;
    std::atomic<int> requests{0};
    std::function<void(httplib::Response&)> answer;

    explicit Store(std::function<void(httplib::Response&)> a)
        : answer(std::move(a)) {
        http.server.Get("/" + std::string(ModelDownloadService::archivePath),
                        [this](const httplib::Request&, httplib::Response& res) {
                            ++requests;
                            answer(res);
                        });
        http.start();
    }
    QUrl url() const { return http.url("/" + std::string(ModelDownloadService::archivePath)); }
};

// The published archive and what the program pins for it.
ModelDownloadService::Source pinned(const QUrl& url, const std::string& archive) {
    return {url, sha256(archive), static_cast<std::int64_t>(archive.size())};
}

struct Download {
    fs::path model;
    std::vector<double> progress;
    std::string error; // what() of the failure, empty on success
};

// ensureModel off the main thread, as the isolation calls it, while the main thread runs the client.
Download ensure(ModelDownloadService& service) {
    auto mutex = std::make_shared<std::mutex>();
    return await(QtConcurrent::run([&service, mutex] {
                     Download d;
                     try {
                         d.model = service.ensureModel([&d, mutex](double p) {
                             const std::lock_guard lock(*mutex);
                             d.progress.push_back(p);
                         });
                     } catch (const std::exception& e) {
                         d.error = e.what();
                     }
                     const std::lock_guard lock(*mutex);
                     return d;
                 }),
                 30000);
}

// Fault: a package is downloaded again on every isolation, or its archive or staging is left in
// the Models folder, or the unpacked files are not where the separation looks.
TEST(ModelDownload, DownloadsVerifiesAndUnpacksOnceWithProgress) {
    TempDir dir;
    const std::string archive = goodArchive();
    Store store([&](httplib::Response& res) { res.set_content(archive, "application/zip"); });
    const fs::path models = dir.path() / "data" / "Models";
    ModelDownloadService service(pinned(store.url(), archive), models);

    const Download first = ensure(service);
    ASSERT_EQ(first.error, "");
    EXPECT_EQ(first.model, models / package);
    EXPECT_EQ(first.model, service.modelURL());
    EXPECT_EQ(listing(models), (std::set<std::string>{package, package + "/model.onnx", package + "/meta",
                                                       package + "/meta/info.txt"}));
    std::ifstream in(models / package / "meta" / "info.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "weights v1");
    ASSERT_FALSE(first.progress.empty());
    EXPECT_TRUE(std::is_sorted(first.progress.begin(), first.progress.end()));
    EXPECT_DOUBLE_EQ(first.progress.back(), 1.0);

    const Download second = ensure(service);
    EXPECT_EQ(second.error, "");
    EXPECT_EQ(second.model, models / package);
    EXPECT_EQ(store.requests, 1) << "a present package is not fetched again";
    EXPECT_TRUE(second.progress.empty());
}

// Fault: two isolations started together both download and unpack over each other.
TEST(ModelDownload, ConcurrentCallsDownloadOnce) {
    TempDir dir;
    const std::string archive = goodArchive();
    Store store([&](httplib::Response& res) { res.set_content(archive, "application/zip"); });
    ModelDownloadService service(pinned(store.url(), archive), dir.path() / "Models");
    auto a = QtConcurrent::run([&] { return service.ensureModel({}); });
    auto b = QtConcurrent::run([&] { return service.ensureModel({}); });
    EXPECT_EQ(await(a, 30000), service.modelURL());
    EXPECT_EQ(await(b, 30000), service.modelURL());
    EXPECT_EQ(store.requests, 1);
}

// Fault: a length-less answer divides by zero or a negative total and reports nonsense progress.
TEST(ModelDownload, AnAnswerWithoutLengthReportsNoProgress) {
    TempDir dir;
    const std::string archive = goodArchive();
    Store store([&](httplib::Response& res) {
        res.set_chunked_content_provider("application/zip", [&](std::size_t, httplib::DataSink& sink) {
            sink.write(archive.data(), archive.size());
            sink.done();
            return true;
        });
    });
    ModelDownloadService service(pinned(store.url(), archive), dir.path() / "Models");
    const Download d = ensure(service);
    EXPECT_EQ(d.error, "");
    EXPECT_TRUE(fs::is_regular_file(d.model / "model.onnx"));
    EXPECT_TRUE(d.progress.empty());
}

// Fault: a present package (even a plain file) is overwritten or fetched, or a build without a
// published model sends a request to an address nobody serves.
TEST(ModelDownload, NoRequestWhenPresentOrWhenNothingIsPublished) {
    TempDir dir;
    const std::string archive = goodArchive();
    Store store([&](httplib::Response& res) { res.set_content(archive, "application/zip"); });
    {
        ModelDownloadService service(pinned(store.url(), archive), dir.path() / "A");
        fs::create_directories(service.modelURL());
        EXPECT_EQ(ensure(service).model, service.modelURL());
    }
    {
        ModelDownloadService service(pinned(store.url(), archive), dir.path() / "B");
        fs::create_directories(dir.path() / "B");
        std::ofstream(service.modelURL()) << "x";
        EXPECT_EQ(ensure(service).model, service.modelURL());
        EXPECT_TRUE(fs::is_regular_file(service.modelURL()));
    }
    {
        ModelDownloadService service({store.url(), "", 0}, dir.path() / "C");
        EXPECT_EQ(ensure(service).error, "Model download failed: No separation model is published for this build");
        EXPECT_FALSE(fs::exists(dir.path() / "C"));
    }
    EXPECT_EQ(store.requests, 0);
    EXPECT_TRUE(ModelDownloadService::publishedSource().sha256.empty()) << "this build publishes no model";
    EXPECT_EQ(ModelDownloadService::publishedSource().address.toString().toStdString(),
              "https://models.quaverloom.app/weights/ResUNet143_Vocals.mlpackage.zip");
}

// Faults, one per row: a failed or hostile download is unpacked, reported as success, or leaves an
// archive, a staging folder or a half package behind (which the next call would take as present).
TEST(ModelDownload, FailuresLeaveNothingBehind) {
    const std::string archive = goodArchive();
    const std::string sameSizeOther = std::string(archive.size(), 'Z');
    struct Case {
        const char* name;
        std::function<void(httplib::Response&)> answer;
        std::string error;
        std::string served = {}; // what the pinned digest and size are taken from; empty: the good archive
    };
    const auto zipOf = [](std::vector<ZipItem> items) { return text(buildZip(items)); };
    const std::string wrongFolder = zipOf({{"Other.mlpackage/model.onnx", bytes("graph")}});
    const std::string noGraph = zipOf({{package + "/weights.bin", bytes("graph")}});
    const std::string climbing = zipOf({{package + "/model.onnx", bytes("graph")}, {"../escape.txt", bytes("x")}});
    const std::string absolute = zipOf({{package + "/model.onnx", bytes("graph")}, {"/tmp/abs.txt", bytes("x")}});
    const std::string bomb = zipOf({{package + "/model.onnx", std::vector<std::uint8_t>(64 << 20, 0), 8}});
    const auto serve = [](const std::string& body) {
        return [body](httplib::Response& res) { res.set_content(body, "application/zip"); };
    };
    const std::vector<Case> cases{
        {"404", [](httplib::Response& res) { res.status = 404; res.set_content("gone", "text/plain"); },
         "Model download failed: HTTP error: 404"},
        {"206", [&](httplib::Response& res) { res.status = 206; res.set_content(archive, "application/zip"); },
         "Model download failed: HTTP error: 206"},
        {"wrong digest", serve(sameSizeOther), "Model download failed: Checksum mismatch"},
        {"short without length",
         [&](httplib::Response& res) {
             res.set_chunked_content_provider("application/zip", [&](std::size_t, httplib::DataSink& sink) {
                 sink.write(archive.data(), archive.size() / 2);
                 sink.done();
                 return true;
             });
         },
         "Model download failed: Checksum mismatch"},
        {"truncated",
         [&](httplib::Response& res) {
             res.set_content_provider(archive.size(), "application/zip",
                                      [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          if (offset > 0) return false; // the connection drops midway
                                          sink.write(archive.data(), archive.size() / 2);
                                          return true;
                                      });
         },
         "The answer from 127.0.0.1 ended early"},
        {"oversized", serve(archive + "more"), "The answer from 127.0.0.1 is too large"},
        {"oversized without length",
         [&](httplib::Response& res) {
             res.set_chunked_content_provider("application/zip", [&](std::size_t, httplib::DataSink& sink) {
                 sink.write(archive.data(), archive.size());
                 sink.write("more", 4);
                 sink.done();
                 return true;
             });
         },
         "The answer from 127.0.0.1 is too large"},
        {"wrong top folder", serve(wrongFolder), "Model extraction failed: Model directory not found after extraction",
         wrongFolder},
        {"no graph in the package", serve(noGraph),
         "Model extraction failed: Model directory not found after extraction", noGraph},
        {"climbing entry", serve(climbing), "Model extraction failed: Unsafe entry name ../escape.txt", climbing},
        {"absolute entry", serve(absolute), "Model extraction failed: Unsafe entry name /tmp/abs.txt", absolute},
        {"bomb", serve(bomb), "Model extraction failed: Entry too large: " + package + "/model.onnx", bomb},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Store store(c.answer);
        const fs::path models = dir.path() / "Models";
        ModelDownloadService service(pinned(store.url(), c.served.empty() ? archive : c.served), models);
        const Download d = ensure(service);
        EXPECT_EQ(d.error, c.error);
        EXPECT_EQ(listing(dir.path()), std::set<std::string>{"Models"});
    }
}

// Fault: with the store unreachable the call hangs or leaves its archive behind.
TEST(ModelDownload, ServerDownFailsWithTheClientsError) {
    TempDir dir;
    // A port that was free a moment ago and has no listener.
    int port = 0;
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
        port = ntohs(address.sin_port);
        ::close(fd);
    }
    const QUrl url(QString::fromStdString("http://127.0.0.1:" + std::to_string(port) + "/weights/x.zip"));
    ModelDownloadService service({url, sha256("x"), 1}, dir.path() / "Models");
    const Download d = ensure(service);
    EXPECT_NE(d.error, "");
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{"Models"});
}

// Fault: a plain-http address off this machine is fetched, so anyone on the path swaps the model.
TEST(ModelDownload, RefusesPlainHttpOffLoopback) {
    TempDir dir;
    ModelDownloadService service({QUrl("http://models.example.invalid/weights/x.zip"), sha256("x"), 1},
                                 dir.path() / "Models");
    EXPECT_NE(ensure(service).error, "");
    EXPECT_FALSE(fs::exists(service.modelURL()));
}

} // namespace
} // namespace qv::test
