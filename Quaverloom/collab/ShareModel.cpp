/*
 * Keeps the share dialog's state for one song and changes it only from the permission service's
 * answers. Every call goes through settle with the model as context. Each answer first checks that
 * it still belongs to the current state: a load carries a generation number and a search carries
 * its query text. Grant, change and removal clear actionError, patch the local list on success
 * instead of reloading, and route failures through fail().
 */
#include "collab/ShareModel.h"

#include <QString>
#include <QTextBoundaryFinder>
#include <QTimer>

#include <algorithm>
#include <unordered_set>

#include "collab/PermissionService.h"
#include "async/Async.h"

namespace qv {

namespace {

// Cuts at the first grapheme boundary so a letter with a combining mark stays whole; without a
// boundary past 0 the whole word is kept.
QString firstCharacter(const QString& word) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, word);
    const qsizetype end = finder.toNextBoundary();
    return word.left(end > 0 ? end : word.size());
}

// Counts graphemes, not bytes: "éa" written with a combining accent has three code points but
// counts 2; toNextBoundary returns -1 past the end, which stops the loop.
qsizetype characterCount(const std::string& text) {
    const QString s = QString::fromStdString(text);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s);
    qsizetype count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

} // namespace

// Middle words are ignored: "Ada B Lovelace" gives "AL", "ada" gives "A".
std::string initials(const std::optional<std::string>& name) {
    if (!name) return "?";
    const QStringList words = QString::fromStdString(*name).split(QChar(' '), Qt::SkipEmptyParts);
    if (words.isEmpty()) return "";
    QString out = firstCharacter(words.first());
    if (words.size() > 1) out += firstCharacter(words.last());
    return out.toUpper().toStdString();
}

ShareModel::ShareModel(Uuid songID, std::string songName, PermissionServiceProtocol* service,
                       std::chrono::milliseconds searchPause, QObject* parent)
    : QObject(parent)
    , songID_(songID)
    , songName_(std::move(songName))
    , service_(service ? *service : PermissionService::shared())
    , searchPause_(searchPause) {}

bool ShareModel::canChange(const PermissionDetail& row) const {
    // A row is locked when its level is owner or its user is the loaded owner id, so the owner is
    // caught by either.
    return row.accessLevel != AccessLevel::owner && row.userID != ownerID_;
}

void ShareModel::fail(const char* prefix, std::exception_ptr error) {
    const std::string text = describeError(error);
    logger_.error([&] { return prefix + text; });
    actionError_ = text;
    emit changed();
}

void ShareModel::loadPermissions() {
    // Each call raises the generation, so an answer from an earlier load sees a different number
    // and is dropped untouched.
    const unsigned generation = ++loadGeneration_;
    isLoading_ = true;
    error_.reset();
    emit changed();
    settle(
        service_.getPermissions(songID_), this,
        [this, generation](const PermissionsResponse& response) {
            if (generation != loadGeneration_) return;
            ownerID_ = response.ownerID;
            permissions_ = response.permissions;
            isLoading_ = false;
            emit changed();
        },
        [this, generation](std::exception_ptr error) {
            if (generation != loadGeneration_) return;
            error_ = describeError(error);
            isLoading_ = false;
            emit changed();
        });
}

void ShareModel::setSearchQuery(std::string text) {
    searchQuery_ = std::move(text);
    // One grapheme or none clears the results at once with no request: "a" clears, "ab" waits the
    // pause and searches.
    if (characterCount(searchQuery_) < 2) {
        searchResults_.clear();
        isSearching_ = false; // answers for earlier texts are dropped, so nothing is pending
        emit changed();
        return;
    }
    isSearching_ = true;
    emit changed();
    // The query is captured by value, so the timer and both answers compare the text they were
    // made for with the field's current text.
    QTimer::singleShot(searchPause_, this, [this, query = searchQuery_] {
        if (query != searchQuery_) return; // typed on: the newer text searches for itself
        settle(
            service_.searchUsers(query), this,
            [this, query](const std::vector<UserSearchResult>& users) {
                if (query != searchQuery_) return;
                // Users already in the permission list are left out of the results.
                std::unordered_set<std::string> listed;
                for (const auto& p : permissions_)
                    listed.insert(p.userID);
                searchResults_.clear();
                for (const auto& user : users)
                    if (!listed.count(user.id)) searchResults_.push_back(user);
                isSearching_ = false;
                emit changed();
            },
            [this, query](std::exception_ptr error) {
                if (query != searchQuery_) return;
                // A search failure is only logged; it sets neither error nor actionError, and the
                // list is left empty.
                logger_.error([&] { return "Search error: " + describeError(error); });
                searchResults_.clear();
                isSearching_ = false;
                emit changed();
            });
    });
}

void ShareModel::setSelectedAccessLevel(AccessLevel level) {
    if (level == AccessLevel::owner) return; // only the two grantable levels can be chosen
    selectedAccessLevel_ = level;
    emit changed();
}

void ShareModel::addUser(const UserSearchResult& user) {
    // Read now, so changing the selection while the grant is in flight does not alter what the new
    // row records.
    const AccessLevel level = selectedAccessLevel_;
    actionError_.reset();
    emit changed();
    settle(
        service_.grantPermission(songID_, user.id, level), this,
        [this, user, level] {
            // The row is built locally from the search result with the current time, not reloaded
            // from the server.
            permissions_.push_back(
                PermissionDetail{user.id, user.name, user.email, user.picture, level, Date::now()});
            std::erase_if(searchResults_, [&](const UserSearchResult& r) { return r.id == user.id; });
            // Clears the field, the results and isSearching, and emits changed for this success
            // too.
            setSearchQuery("");
        },
        [this](std::exception_ptr error) { fail("Failed to grant permission: ", error); });
}

void ShareModel::changeAccessLevel(const std::string& userID, AccessLevel level) {
    const auto row = std::find_if(permissions_.begin(), permissions_.end(),
                                  [&](const PermissionDetail& p) { return p.userID == userID; });
    // A user missing from the list is still sent to the server; only a found row that canChange
    // refuses stops here.
    if (row != permissions_.end() && !canChange(*row)) return;
    actionError_.reset();
    emit changed();
    settle(
        service_.updatePermission(songID_, userID, level), this,
        [this, userID, level] {
            // Looked up again, since a load may have replaced the list while the request ran; a
            // row that is gone is left alone and changed is not emitted.
            const auto it = std::find_if(permissions_.begin(), permissions_.end(),
                                         [&](const PermissionDetail& p) { return p.userID == userID; });
            if (it == permissions_.end()) return;
            it->accessLevel = level;
            emit changed();
        },
        [this](std::exception_ptr error) { fail("Failed to update permission: ", error); });
}

void ShareModel::removeUser(const std::string& userID) {
    const auto row = std::find_if(permissions_.begin(), permissions_.end(),
                                  [&](const PermissionDetail& p) { return p.userID == userID; });
    if (row != permissions_.end() && !canChange(*row)) return;
    actionError_.reset();
    emit changed();
    settle(
        service_.removePermission(songID_, userID), this,
        [this, userID] {
            // If a load already dropped the row nothing is removed, yet changed is still emitted.
            std::erase_if(permissions_, [&](const PermissionDetail& p) { return p.userID == userID; });
            emit changed();
        },
        [this](std::exception_ptr error) { fail("Failed to remove permission: ", error); });
}

} // namespace qv
