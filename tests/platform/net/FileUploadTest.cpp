// Request bodies streamed from files: they take their own path (a worker thread writing large chunks), so
// its rules are checked here against real peers: bytes, certificates, redirects, caps, failures, cancelling.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "AwaitFuture.h"
#include "TempDir.h"
#include "net/Http.h"
#include "servers/LoopbackHttpServer.h"
#include "servers/RawTcpServer.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using net::HttpClient;
using net::HttpRequest;
using net::NetError;
using net::NetErrorKind;

// Produces the same bytes for the same seed, each char taking the low bits of one engine draw, so
// a failing upload can be replayed with the same content.
std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = char(random());
    return bytes;
}

fs::path writeFile(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
}

// Builds a POST whose body is taken from file through bodyFile.
HttpRequest upload(const std::string& url, const fs::path& file) {
    HttpRequest request;
    request.method = "POST";
    request.url = QUrl(QString::fromStdString(url));
    request.bodyFile = file;
    request.header("Content-Type", "application/octet-stream");
    return request;
}

// Returns the error kind a request fails with. A request that succeeds is itself a test failure
// and yields NetErrorKind::other, so the caller's comparison fails too.
NetErrorKind failureOf(QFuture<net::HttpResponse> future, int ms = 10000) {
    try {
        const auto response = await(future, ms);
        ADD_FAILURE() << "the request succeeded with status " << response.status;
    } catch (const NetError& error) {
        return error.kind();
    }
    return NetErrorKind::other;
}

// Reads a request head and `body` bytes after it.
void readRequest(int fd, std::size_t body) {
    // Reads the whole body before the server answers, so the answer cannot be taken for a cut-off
    // upload; it stops early if the peer closes or a read fails.
    RawTcpServer::readHead(fd);
    std::vector<char> buffer(65536);
    while (body > 0) {
        const ssize_t n = ::read(fd, buffer.data(), std::min(body, buffer.size()));
        if (n <= 0) return;
        body -= std::size_t(n);
    }
}

TEST(FileUpload, ArrivesByteExactAcrossChunksAndOverAReusedConnection) {
    // Catches: a chunk sent at the wrong offset, twice or not at all; a keep-alive connection reused wrongly.
    TempDir dir;
    LoopbackHttpServer peer;
    std::vector<std::string> received;
    std::vector<std::string> lengths;
    peer.server.Post("/up", [&](const httplib::Request& req, httplib::Response& res) {
        received.push_back(req.body);
        lengths.push_back(req.get_header_value("Content-Length"));
        res.status = 201;
        res.set_content(R"({"ok":true})", "application/json");
    });
    peer.start();
    HttpClient client;
    // 3 MiB plus 17 bytes ends off any power-of-two chunk boundary, and the empty file checks a
    // zero-length body. All three go through one client, so a connection left open by one upload
    // can carry the next.
    const std::vector<std::string> bodies = {randomBytes(3 * 1024 * 1024 + 17, 1), randomBytes(2'000'000, 2),
                                             std::string()};
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        SCOPED_TRACE(i);
        const auto file = writeFile(dir / ("f" + std::to_string(i)), bodies[i]);
        const auto response = await(client.send(upload(peer.base() + "/up", file)));
        EXPECT_EQ(response.status, 201);
        EXPECT_EQ(response.body, R"({"ok":true})");
        EXPECT_EQ(response.headerValue("content-type"), QByteArray("application/json"));
        ASSERT_EQ(received.size(), i + 1);
        EXPECT_TRUE(received[i] == bodies[i]) << "got " << received[i].size() << " bytes";
        // The declared length must match the file size, which is 0 for the empty file.
        EXPECT_EQ(lengths[i], std::to_string(bodies[i].size()));
    }
}

TEST(FileUpload, FailuresAreClassifiedAsOnEveryOtherRequest) {
    // Catches: a failure reported as the wrong kind (or as success), a redirect followed with the token,
    // an answer read past its cap, and a peer that drops the connection mid-body taken for an answer.
    TempDir dir;
    const std::string small = randomBytes(1000, 3);
    const auto smallFile = writeFile(dir / "small", small);
    const auto bigFile = writeFile(dir / "big", randomBytes(16 * 1024 * 1024, 4));

    // Declares 100 body bytes but writes only 10 and then returns; the test expects this to
    // surface as truncated.
    RawTcpServer shortAnswer([&](int fd) {
        readRequest(fd, small.size());
        RawTcpServer::writeAll(fd, "HTTP/1.1 201 Created\r\nContent-Length: 100\r\n\r\n0123456789");
    });
    // Reads the upload, then only waits for the client to close and never answers, so the 300 ms
    // inactivity limit fires.
    RawTcpServer silent([&](int fd) {
        readRequest(fd, small.size());
        char c;
        while (::read(fd, &c, 1) > 0) {
        }
    });
    // Takes at most 4 KiB of the 16 MiB body and returns, so the upload loses its connection
    // mid-body.
    RawTcpServer dropsMidBody([](int fd) {
        RawTcpServer::readHead(fd);
        std::vector<char> some(4096);
        [[maybe_unused]] const auto n = ::read(fd, some.data(), some.size());
    });
    int closedPort;
    {
        // The server is destroyed at the end of this block, leaving a port that nothing listens
        // on.
        RawTcpServer gone([](int) {});
        closedPort = gone.port();
    }
    LoopbackHttpServer peer;
    // Counts hits on /target. The redirect case and the TLS case both aim at it, and neither may
    // reach it.
    std::atomic<int> targetHits = 0;
    peer.server.Post("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/target"); });
    peer.server.Post("/target", [&](const httplib::Request&, httplib::Response& res) {
        ++targetHits;
        res.status = 201;
    });
    peer.server.Post("/big-answer", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(5000, 'x'), "text/plain");
    });
    peer.start();

    struct Case {
        std::string url;
        fs::path file;
        NetErrorKind expected;
    };
    // https against the plain-HTTP peer fails the handshake. The 5000-byte answer exceeds the
    // 1000-byte response cap. Plain http to a host other than loopback, with a bearer token, is
    // expected to fail as insecure.
    const std::vector<Case> cases = {
        {shortAnswer.base() + "/", smallFile, NetErrorKind::truncated},
        {silent.base() + "/", smallFile, NetErrorKind::timedOut},
        {dropsMidBody.base() + "/", bigFile, NetErrorKind::lost},
        {"http://127.0.0.1:" + std::to_string(closedPort) + "/", smallFile, NetErrorKind::refused},
        {"https://127.0.0.1:" + std::to_string(peer.port()) + "/target", smallFile, NetErrorKind::tls},
        {peer.base() + "/moved", smallFile, NetErrorKind::redirectRefused},
        {peer.base() + "/big-answer", smallFile, NetErrorKind::tooLarge},
        {"http://example.com/", smallFile, NetErrorKind::insecure},
        {peer.base() + "/target", dir / "absent", NetErrorKind::file},
    };
    // As in the program: a SIGPIPE would end the process (a test runner may have set it ignored).
    const auto previousPipe = std::signal(SIGPIPE, SIG_DFL);
    HttpClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto request = upload(c.url, c.file);
        request.bearer("secret-token");
        // A short inactivity limit keeps the silent peer's case to a fraction of a second.
        request.inactivityTimeout = std::chrono::milliseconds(300);
        request.maxResponseBytes = 1000;
        EXPECT_EQ(failureOf(client.send(request)), c.expected);
    }
    // Restores whatever SIGPIPE disposition the runner had.
    std::signal(SIGPIPE, previousPipe);
    EXPECT_EQ(targetHits, 0) << "neither the redirect nor the refused handshake may reach the target";
}

TEST(FileUpload, CancellingMidBodyStopsItAndLeavesTheClientUsable) {
    // Catches: a cancel that waits for the whole body, a body the server takes as complete, and a
    // half-written connection handed to the next request.
    TempDir dir;
    const auto huge = dir / "huge";
    { std::ofstream(huge, std::ios::binary); }
    // 64 << 20 is 64 MiB, and the resized file reads as zeros.
    fs::resize_file(huge, 64 << 20); // sparse: more than loopback buffers hold, no disk used
    const std::string next = randomBytes(2'500'000, 5);
    const auto nextFile = writeFile(dir / "next", next);

    LoopbackHttpServer peer;
    // started marks the first body bytes reaching the handler, release ends its stall, and
    // handlerDone tells when its answer is set.
    std::atomic<bool> started = false, release = false, handlerDone = false;
    std::atomic<int> completeBodies = 0;
    std::string received;
    peer.server.Post("/slow", [&](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& read) {
        // read returns whether the whole body arrived; a cancelled upload must leave it false.
        const bool complete = read([&](const char*, std::size_t) {
            // Stalls once, at the first bytes, so a client that ignores the cancel still ends in seconds.
            if (!started.exchange(true))
                for (int i = 0; i < 5000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return true;
        });
        if (complete) ++completeBodies;
        res.status = 201;
        handlerDone = true;
    });
    peer.server.Post("/next", [&](const httplib::Request& req, httplib::Response& res) {
        received = req.body;
        res.status = 201;
    });
    peer.start();

    HttpClient client;
    auto request = upload(peer.base() + "/slow", huge);
    request.cancel = std::make_shared<net::CancelToken>();
    auto future = client.send(request);
    // Waits until the handler holds the upload, so the cancel lands mid-body.
    ASSERT_TRUE(pumpUntil([&] { return started.load(); }));
    // Long enough for the socket buffers to fill, so the cancel finds the client blocked in a write.
    pumpUntil([] { return false; }, 300);
    // The cancel comes while the handler may still stall for up to 5 s, so a failure within 3 s
    // shows the cancel did not wait for the server.
    request.cancel->cancel();
    EXPECT_EQ(failureOf(future, 3000), NetErrorKind::cancelled);
    // Lets the handler drain and finish so its completeness result can be read.
    release = true;
    ASSERT_TRUE(pumpUntil([&] { return handlerDone.load(); }));
    EXPECT_EQ(completeBodies, 0) << "the server took a cancelled body as whole";

    // The same client must still deliver a 2,500,000-byte upload intact after the cancelled one.
    EXPECT_EQ(await(client.send(upload(peer.base() + "/next", nextFile))).status, 201);
    EXPECT_TRUE(received == next) << "got " << received.size() << " bytes";
}

// A certificate authority and server certificates made for the test, so TLS runs against a real peer
// whose trust the test decides through OpenSSL's SSL_CERT_FILE.
class Certificates {
public:
    // The root key and certificate are made once and kept for signing server certificates; ca.pem
    // holds only the root certificate.
    explicit Certificates(const fs::path& dir)
        : dir_(dir) {
        caKey_ = EVP_EC_gen("P-256");
        ca_ = make(caKey_, "Test Root", "", nullptr, nullptr, true);
        writePem(dir_ / "ca.pem", ca_, nullptr);
    }
    // The root is freed here, while server certificates and keys live only in their files.
    ~Certificates() {
        X509_free(ca_);
        EVP_PKEY_free(caKey_);
    }
    fs::path caFile() const { return dir_ / "ca.pem"; }

    // A server certificate for `altName` ("IP:127.0.0.1", "DNS:..."), signed by the test root or by itself.
    std::pair<fs::path, fs::path> server(const std::string& name, const std::string& altName, bool signedByRoot) {
        // Each server gets its own P-256 key. Both the certificate and the key are freed once
        // written, so only the returned file paths remain.
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = signedByRoot ? make(key, name, altName, ca_, caKey_, false) : make(key, name, altName, nullptr, nullptr, false);
        const auto certFile = dir_ / (name + ".crt"), keyFile = dir_ / (name + ".key");
        writePem(certFile, cert, nullptr);
        writePem(keyFile, nullptr, key);
        X509_free(cert);
        EVP_PKEY_free(key);
        return {certFile, keyFile};
    }

private:
    static void extend(X509* cert, X509V3_CTX& ctx, int nid, const std::string& value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        // Throws when OpenSSL cannot build the extension from the text.
        if (!ext) throw std::runtime_error("bad certificate extension");
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Builds an X.509 certificate for key, signed by issuerKey when an issuer is given and by key
    // itself otherwise.
    X509* make(EVP_PKEY* key, const std::string& name, const std::string& altName, X509* issuer, EVP_PKEY* issuerKey,
               bool isCa) {
        X509* cert = X509_new();
        // Version value 2 is the zero-based encoding of X.509 v3, which carries the extensions
        // added below.
        X509_set_version(cert, 2);
        // Serials count up from 1 within each Certificates object, so no two certificates from one
        // root share one.
        ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial_);
        // Valid from one hour before now to one day after.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME* subject = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
        // A self-signed certificate names its own subject as its issuer.
        X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : subject);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // With no issuer, the certificate serves as its own issuer when the extensions are built.
        X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
        extend(cert, ctx, NID_basic_constraints, isCa ? "critical,CA:TRUE" : "critical,CA:FALSE");
        extend(cert, ctx, NID_key_usage, isCa ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
        extend(cert, ctx, NID_subject_key_identifier, "hash");
        // Only server certificates are marked for server authentication.
        if (!isCa) extend(cert, ctx, NID_ext_key_usage, "serverAuth");
        // The alternative name is the one a client matches against the URL's host.
        if (!altName.empty()) extend(cert, ctx, NID_subject_alt_name, altName);
        X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());
        return cert;
    }
    // Writes the certificate, the key or both as PEM into one file; a null argument is left out.
    static void writePem(const fs::path& file, X509* cert, EVP_PKEY* key) {
        FILE* out = std::fopen(file.c_str(), "w");
        if (!out) throw std::runtime_error("cannot write " + file.string());
        if (cert) PEM_write_X509(out, cert);
        if (key) PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(out);
    }

    fs::path dir_;
    EVP_PKEY* caKey_ = nullptr;
    X509* ca_ = nullptr;
    long serial_ = 0;
};

class TlsPeer {
public:
    // An HTTPS server on the given certificate and key files that stores each /up body in
    // *received, which must outlive the peer.
    TlsPeer(const std::pair<fs::path, fs::path>& identity, std::string* received)
        : peer_(identity.first.c_str(), identity.second.c_str()) {
        peer_.server.Post("/up", [received](const httplib::Request& req, httplib::Response& res) {
            *received = req.body;
            res.status = 201;
        });
        peer_.start();
    }
    std::string url() const { return peer_.base() + "/up"; }

private:
    BasicLoopbackServer<httplib::SSLServer> peer_;
};

TEST(FileUpload, HttpsNeedsATrustedCertificateForTheHost) {
    // Catches: certificate verification switched off, or the certificate's name left unchecked.
    TempDir dir;
    Certificates certificates(dir.path());
    const auto trusted = certificates.server("right", "IP:127.0.0.1", true);
    const auto otherHost = certificates.server("wrong", "DNS:elsewhere.invalid", true);
    const auto selfSigned = certificates.server("self", "IP:127.0.0.1", false);
    const char* previous = std::getenv("SSL_CERT_FILE");
    // The old value is copied because setenv may invalidate the pointer getenv returned.
    const std::string saved = previous ? previous : "";
    // OpenSSL reads SSL_CERT_FILE for its default trust store, so the test root becomes the
    // trusted store from here on.
    setenv("SSL_CERT_FILE", certificates.caFile().c_str(), 1);

    const std::string body = randomBytes(2'100'000, 6);
    const auto file = writeFile(dir / "body", body);
    HttpClient client;
    {
        std::string received;
        TlsPeer peer(trusted, &received);
        EXPECT_EQ(await(client.send(upload(peer.url(), file))).status, 201);
        EXPECT_TRUE(received == body) << "got " << received.size() << " bytes";
    }
    // Each untrusted peer gets a token-bearing request that must fail as tls, with no body
    // delivered.
    for (const auto& identity : {otherHost, selfSigned}) {
        SCOPED_TRACE(identity.first.string());
        std::string received;
        TlsPeer peer(identity, &received);
        auto request = upload(peer.url(), file);
        request.bearer("secret-token");
        EXPECT_EQ(failureOf(client.send(request)), NetErrorKind::tls);
        EXPECT_TRUE(received.empty()) << "the body went to a peer that was not trusted";
    }
    // Puts SSL_CERT_FILE back as it was, or removes it if it was unset before.
    if (previous) setenv("SSL_CERT_FILE", saved.c_str(), 1);
    else unsetenv("SSL_CERT_FILE");
}

} // namespace
} // namespace qv::test
