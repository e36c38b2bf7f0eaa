// Stand-in for the platform's file-provider domain manager on systems that
// have none (Linux). The application's domains live in a registry file in
// the shared application-group folder, so every process of the user (the
// desktop client, zavo-domain, a file-provider extension) sees one list.
//
//   DomainManager manager;                       // the current user's group folder
//   manager.add_domain({"id", "Name", false}, [](std::optional<Error> error) { ... });
//
// Like the platform's manager, every request completes asynchronously: its
// completion runs on the manager's own worker thread, requests one after the
// other in the order they were made. A completion may start further requests
// on the same manager; it must not throw and must not destroy the manager.
// Destroying the manager waits until every request made so far (and every
// request their completions make) has completed.
//
// The registry survives concurrent use by several processes and managers:
// each change is a read-modify-write under an exclusive lock on a lock file
// beside the registry, and the new list replaces the old one by "temporary
// file, flush, rename", so a reader sees the old or the new list, never a
// torn one, and no change is lost. A crash leaves the previous list in place.
// A registry that exists but cannot be read or understood fails the request:
// it is never taken for an empty list and never overwritten.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavo_platform::fileprovider {

// The error domain that Error::description names.
inline constexpr std::string_view kErrorDomain = "ZavoFileProviderErrorDomain";

enum class ErrorCode : int {
  // The registry exists but cannot be read, or does not hold a domain list.
  RegistryUnreadable = 1,
  // The new list could not be stored (folder, lock or file); nothing changed.
  RegistryUnwritable = 2,
  // No registered domain has the identifier of the request.
  NoSuchDomain = 3,
};

// The failure a completion receives.
struct Error {
  ErrorCode code = ErrorCode::RegistryUnreadable;
  std::string message;  // one English line naming what failed and why

  // The full text in the manner of the platform's error objects: error
  // domain, numeric code and message, e.g.
  //   Error Domain=ZavoFileProviderErrorDomain Code=3 "no domain has the identifier x"
  [[nodiscard]] std::string description() const;
};

// A file-provider domain as it is registered.
struct Domain {
  std::string identifier;
  std::string display_name;
  bool hidden = false;  // hidden domains are not shown in the file manager

  friend bool operator==(const Domain&, const Domain&) = default;
};

enum class RemovalMode {
  // Drops the domain; nothing is kept for the user.
  Plain,
  // Drops the domain but hands back the folder that holds its items with
  // changes not yet sent, so the user's edits survive.
  PreserveUnsentUserData,
};

// The containers whose contents can be signalled as changed.
enum class Container { WorkingSet, Root };

// What the side that serves a domain reports about its files: the folder in
// which the user sees the domain, and the folder that holds items whose
// changes were not yet sent. Either may be absent.
struct DomainStorage {
  std::optional<std::filesystem::path> user_visible_root;
  std::optional<std::filesystem::path> unsent_items;
};

using Completion = std::function<void(std::optional<Error>)>;
using ListCompletion = std::function<void(std::vector<Domain>, std::optional<Error>)>;
// The path is the folder in which the unsent items were kept, when any were.
using RemovalCompletion =
    std::function<void(std::optional<std::filesystem::path>, std::optional<Error>)>;
// Neither a path nor an error: the domain has no user-visible root folder.
using RootCompletion =
    std::function<void(std::optional<std::filesystem::path>, std::optional<Error>)>;

// The shared application-group folder of the current user: HOME (when set
// and not empty, else the user database's home folder) joined with
// "Library/Group Containers/R3XK8PLM2Q.de.ferrix.quilo-connect-desktop";
// without a home folder, "./QuiloRuzorur". Computed anew on every call.
[[nodiscard]] std::filesystem::path app_group_folder();

// The registry file inside a group folder.
[[nodiscard]] std::filesystem::path registry_file(const std::filesystem::path& group_folder);

class DomainManager {
 public:
  // Uses app_group_folder(), located anew for each request.
  DomainManager();
  // Uses the given folder (tests, other users of the registry).
  explicit DomainManager(std::filesystem::path group_folder);
  ~DomainManager();

  DomainManager(const DomainManager&) = delete;
  DomainManager& operator=(const DomainManager&) = delete;

  // Adds the domain at the end of the list, or, when a domain with its
  // identifier is registered already, updates that entry's display name and
  // hidden flag in place. Creates the group folder when it is missing.
  void add_domain(Domain domain, Completion completion);

  // The registered domains in registry order. No registry file yet: empty.
  void get_domains(ListCompletion completion);

  // Removes the first registered domain with the identifier of `domain`;
  // later entries with the same identifier stay. With
  // PreserveUnsentUserData, the completion receives the domain's unsent-items
  // folder when it exists and holds something; the folder is left in place.
  void remove_domain(Domain domain, RemovalMode mode, RemovalCompletion completion);

  // Records that the contents of a container of the domain changed, for the
  // side that serves the domain to read again.
  void signal_enumerator(std::string identifier, Container container, Completion completion);

  // The folder in which the user sees the domain, as its serving side
  // reported it.
  void get_user_visible_root(std::string identifier, RootCompletion completion);

  // Records what the serving side of the domain reports about its files,
  // replacing what it reported before.
  void report_storage(std::string identifier, DomainStorage storage, Completion completion);

 private:
  class Worker;
  std::optional<std::filesystem::path> group_folder_;
  std::unique_ptr<Worker> worker_;

  [[nodiscard]] std::filesystem::path folder() const;
};

}  // namespace zavo_platform::fileprovider
