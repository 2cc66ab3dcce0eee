// A valid access token from the account store against one loopback GET through the HTTP layer, and
// a 1 MiB GET through the HTTP layer against cpp-httplib's own client. Run it inside
// scripts/secret-service-session.sh to measure with the real Secret Service.

#include <QCoreApplication>

#include <memory>

#include "AwaitFuture.h"
#include "BenchRatio.h"
#include "account/AccountStore.h"
#include "net/Http.h"
#include "servers/LoopbackHttpServer.h"
#include "servers/TestBrowser.h"
#include "servers/TestIdentityProvider.h"
#include "storage/UserDefaults.h"

namespace {

using namespace qv;

// The /mib handler captures this, so the object must not move; peers() keeps one static instance.
struct Peers {
    test::LoopbackHttpServer files;
    std::string mebibyte = std::string(1 << 20, 'q');
    Peers() {
        files.server.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
        files.server.Get("/mib", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(mebibyte, "application/octet-stream");
        });
        // Routes are registered before the server starts.
        files.start();
    }
};

// Built on first call, so only the benchmarks that use the server start it, and outside their
// timed loops.
Peers& peers() {
    static Peers p;
    return p;
}

void BM_AccessToken(benchmark::State& state) {
    test::TestIdentityProvider provider;
    test::TestAccountServer server;
    test::TestBrowser browser;
    net::HttpClient http;
    InMemoryUserDefaults defaults;
    keychain::SecretServiceStore secrets;
    AccountConfig config;
    config.identity = identity::IdentityConfig{QUrl(QString::fromStdString(provider.issuer())), provider.clientID,
                                               "https://api.test/"};
    config.serverBase = QUrl(QString::fromStdString(server.base()));
    // The process id keeps concurrent runs from sharing keychain entries.
    config.keychainService = "com.quaverloom.bench." + QString::number(QCoreApplication::applicationPid());
    AccountStore store(config, secrets, http, browser, defaults);
    test::await(store.restored());
    test::await(store.login());
    // The error is reported for this run, and runWithRatios then exits with status 1.
    if (!store.isAuthenticated()) state.SkipWithError("sign-in failed");
    // One call before the loop, so the timed calls measure repeated token requests rather than the
    // first.
    test::await(store.getAccessToken());
    for (auto _ : state)
        benchmark::DoNotOptimize(test::await(store.getAccessToken()));
    // Signs out after timing, so the session does not outlast the benchmark.
    test::await(store.logout());
}

void BM_LoopbackGet(benchmark::State& state) {
    net::HttpClient http;
    net::HttpRequest request;
    request.url = QUrl(QString::fromStdString(peers().files.base() + "/ping"));
    for (auto _ : state)
        benchmark::DoNotOptimize(test::await(http.send(request)).body.size());
}

void BM_Get1MiB(benchmark::State& state) {
    net::HttpClient http;
    net::HttpRequest request;
    request.url = QUrl(QString::fromStdString(peers().files.base() + "/mib"));
    // The limit is 2 << 20 = 2 MiB, above the 1 MiB body, so the cap does not cut the answer.
    request.maxResponseBytes = 2 << 20;
    for (auto _ : state) {
        const auto response = test::await(http.send(request));
        // Anything other than exactly 1,048,576 bytes marks the run as failed.
        if (response.body.size() != (1 << 20)) state.SkipWithError("short answer");
    }
}

void BM_Get1MiBHttplib(benchmark::State& state) {
    httplib::Client client(peers().files.base());
    // Keep-alive lets the client reuse one connection across iterations.
    client.set_keep_alive(true);
    for (auto _ : state) {
        auto result = client.Get("/mib");
        if (!result || result->body.size() != (1 << 20)) state.SkipWithError("short answer");
    }
}

// UseRealTime appends "/real_time" to each name, which is the form the ratios in main look up.
BENCHMARK(BM_AccessToken)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoopbackGet)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Get1MiB)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Get1MiBHttplib)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Each ratio is the first benchmark's real time per iteration divided by the second's.
    return qv::bench::runWithRatios(argc, argv,
                                    {{"access_token_vs_loopback_get", "BM_AccessToken/real_time", "BM_LoopbackGet/real_time"},
                                     {"http_get_1mib_vs_httplib", "BM_Get1MiB/real_time", "BM_Get1MiBHttplib/real_time"}});
}
