#pragma once

#include <QObject>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "log/Logger.h"
#include "collab/CollabRecords.h"

namespace qv {

class PermissionServiceProtocol;

// The initials of a person's avatar: the first character of the first and of the last word of
// `name` (words split at spaces), upper-cased; "?" without a name, "" for blanks only.
std::string initials(const std::optional<std::string>& name);

// The state of the share dialog: who has access to a song, the user search and the changes, all
// through the permission service. Main thread; `changed` after every change of state.
class ShareModel : public QObject {
    Q_OBJECT
public:
    // `service` defaults to PermissionService::shared(); the pause before a search is injectable.
    ShareModel(Uuid songID, std::string songName, PermissionServiceProtocol* service = nullptr,
               std::chrono::milliseconds searchPause = std::chrono::milliseconds(300), QObject* parent = nullptr);

    const Uuid& songID() const { return songID_; }
    const std::string& songName() const { return songName_; }
    const std::vector<PermissionDetail>& permissions() const { return permissions_; }
    const std::string& ownerID() const { return ownerID_; }
    bool isLoading() const { return isLoading_; }
    const std::optional<std::string>& error() const { return error_; }
    const std::string& searchQuery() const { return searchQuery_; }
    const std::vector<UserSearchResult>& searchResults() const { return searchResults_; }
    bool isSearching() const { return isSearching_; }
    AccessLevel selectedAccessLevel() const { return selectedAccessLevel_; }
    // The last failed grant, change or removal, until the next action starts.
    const std::optional<std::string>& actionError() const { return actionError_; }
    // The owner's row offers no change or removal.
    bool canChange(const PermissionDetail& row) const;

    void loadPermissions();
    // A new text of the search field: two characters or more search after the pause; an answer for
    // a text that is no longer the field's is dropped.
    void setSearchQuery(std::string text);
    void setSelectedAccessLevel(AccessLevel level);
    void addUser(const UserSearchResult& user);
    void changeAccessLevel(const std::string& userID, AccessLevel level);
    void removeUser(const std::string& userID);

signals:
    void changed();

private:
    void fail(const char* prefix, std::exception_ptr error);

    Logger logger_{"Share"};
    Uuid songID_;
    std::string songName_;
    PermissionServiceProtocol& service_;
    std::chrono::milliseconds searchPause_;
    std::vector<PermissionDetail> permissions_;
    std::string ownerID_;
    bool isLoading_ = true;
    std::optional<std::string> error_;
    std::string searchQuery_;
    std::vector<UserSearchResult> searchResults_;
    bool isSearching_ = false;
    AccessLevel selectedAccessLevel_ = AccessLevel::readWrite;
    std::optional<std::string> actionError_;
    unsigned loadGeneration_ = 0;
};

} // namespace qv
