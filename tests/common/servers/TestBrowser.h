#pragma once

#include <QUrl>

#include <httplib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "identity/Identity.h"

namespace qv::test {

// Plays the person's browser: fetches each opened address on its own thread and follows the
// redirects, which brings the sign-in back to the program's loopback listener.
class TestBrowser : public identity::BrowserLauncher {
public:
    bool available = true;
    // When false the browser only records the address (the person never comes back).
    bool follow = true;

    ~TestBrowser() override { join(); }

    bool openUrl(const QUrl& url) override {
        if (!available) return false;
        {
            std::lock_guard lock(mutex_);
            opened_.push_back(url);
        }
        if (!follow) return true;
        const std::string origin = url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery).toString().toStdString();
        const std::string target = url.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::FullyEncoded)
                                       .toStdString();
        threads_.emplace_back([this, origin, target] {
            httplib::Client client(origin);
            client.set_follow_location(true);
            client.set_read_timeout(10, 0);
            auto result = client.Get(target.empty() ? "/" : target);
            std::lock_guard lock(mutex_);
            lastStatus_ = result ? result->status : -1;
        });
        return true;
    }

    std::vector<QUrl> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    int lastStatus() const {
        std::lock_guard lock(mutex_);
        return lastStatus_;
    }
    void join() {
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<QUrl> opened_;
    int lastStatus_ = 0;
    std::vector<std::thread> threads_;
};

} // namespace qv::test
