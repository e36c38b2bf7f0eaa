// The file-provider socket: the one-line JSON protocol that the file-provider
// extension speaks over "fp.sock", the server that listens on it, and the
// fetch and thumbnail requests.
//
//   QuiloRuzorur::fpipc::serve(context);   // once, after the accounts are open
//
// Every connection carries one exchange: the peer writes one request line,
// the op runs, one reply line comes back and the connection closes. The
// reply texts, key order and cache file names are what the extension reads:
// they are exact and must not change.
//
// Guarantees beyond the bare exchange: only a peer of this process's user id
// is served (others are closed unanswered); the socket file is never wider
// than 0600; a request line is bounded (kMaxLineBytes) and must arrive within
// the read time-out, counted from the accept; sockets are close-on-exec and a
// vanished peer raises no SIGPIPE. Waiting on sockets runs on the server's
// own I/O thread (an idle peer holds no thread), and a long request line is
// parsed off it. The ops, which block on the network and the disk, run on a
// blocking pool that grows while all its threads are busy: no request waits
// behind another, however slow. At most `max_connections` are open at once
// (kMaxConnections); fields of a request that reach the log are cut
// (zavo_core::log::bounded).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>

#include "quilo_ruzorur/context.hpp"
#include "zavo_core/blocking_pool.hpp"
#include "zavo_core/result.hpp"
#include "zavo_core/unique_fd.hpp"

namespace QuiloRuzorur::fpipc {

using context::AccountRuntime;
using context::AppContext;
using SharedContext = std::shared_ptr<AppContext>;

// ---- errors of the protocol ----

// Too little free space on the local disk. Its text is the German refusal of
// the free-space check.
struct DiskFull {
  std::string message;
  [[nodiscard]] std::string text() const { return message; }
};

// A name that breaks the file-name rules; its text is the rule's message.
struct InvalidName {
  std::string message;
  [[nodiscard]] std::string text() const { return message; }
};

enum class ErrorKind {
  TooLarge,
  Quota,
  Locked,
  RateLimited,
  Unauthorized,
  NotFound,
  Network,
  DiskFull,
  InvalidName,
  Other,
};

// "too_large", "quota", ..., "other".
[[nodiscard]] std::string_view kind_text(ErrorKind kind);

// The kind of a failure: the first zavo_core::error::Error, DiskFull or
// InvalidName met walking the chain from the outside in decides; context
// phrases are passed over; nothing found is Other.
[[nodiscard]] ErrorKind error_kind(const zavo_core::ErrorChain& error);

// "unknown account <id>", a plain message (kind "other").
[[nodiscard]] zavo_core::ErrorChain unknown_account(std::string_view account);

// ---- request ----

struct Request {
  struct Fetch {
    std::string account;
    std::string ulid;
  };
  struct Create {
    std::string account;
    std::optional<std::string> parent;  // missing and null alike: none
    std::string name;
    std::optional<std::string> path;
  };
  struct Modify {
    std::string account;
    std::string ulid;
    bool is_folder = false;
    std::optional<std::string> path;
    std::optional<std::string> name;
    // Three states: nullopt (key missing) keeps the folder; a contained
    // nullopt (null) moves to the account's root; a text moves into that
    // folder.
    std::optional<std::optional<std::string>> parent;
  };
  struct Delete {
    std::string account;
    std::string ulid;
    bool is_folder = false;
  };
  struct Thumbnail {
    std::string account;
    std::string ulid;
  };
  struct Rebuild {
    std::string account;
  };

  std::variant<Fetch, Create, Modify, Delete, Thumbnail, Rebuild> op;

  // "fetch", "create", ...
  [[nodiscard]] std::string_view op_name() const;
};

// Reads one request line (its line feed, if any, included). A fault comes
// back as the reader's description, the text that follows "malformed
// request: " in the reply. Syntax and `op` faults end with " at line L column
// C", the place where the reader stopped; field faults have no position.
[[nodiscard]] tl::expected<Request, std::string> parse_request(std::string_view line);

// Deepest nesting a request may have; its own object or array is level 1.
inline constexpr std::size_t kMaxDepth = 128;

// ---- reply ----

struct Response {
  bool ok = true;
  std::optional<std::string> path;
  std::optional<std::string> ulid;
  std::optional<std::string> error;
  std::optional<std::string> kind;

  [[nodiscard]] static Response success() { return Response{}; }
  [[nodiscard]] static Response with_path(std::string path);
  [[nodiscard]] static Response with_ulid(std::string ulid);
  // ok false, the outermost message alone, and the error's kind.
  [[nodiscard]] static Response from_error(const zavo_core::ErrorChain& error);
  // ok false, "malformed request: <description>", no kind.
  [[nodiscard]] static Response malformed(std::string_view description);

  // Compact JSON in the fixed key order, then one line feed. Quotation mark,
  // backslash and control characters are escaped; everything else, DEL and
  // non-ASCII included, goes out as its bytes.
  [[nodiscard]] std::string serialise() const;

  friend bool operator==(const Response&, const Response&) = default;
};

// ---- the frame ----

// Longest request line read; a longer one is answered with a malformed reply.
inline constexpr std::size_t kMaxLineBytes = 1'048'576;

// The op handlers the frame runs. Each blocks until its op has finished; the
// frame calls it on the blocking pool, never on the I/O thread (the rebuild
// answers later, see below). A handler that is not set answers "<op> is not
// available".
struct OpHandlers {
  template <class R>
  using Handler = std::function<zavo_core::Result<Response>(const SharedContext&, const R&)>;

  Handler<Request::Fetch> fetch;
  Handler<Request::Create> create;
  Handler<Request::Modify> modify;
  Handler<Request::Delete> remove;
  Handler<Request::Thumbnail> thumbnail;
  // The rebuild waits on the platform for up to a minute and answers through
  // `answer`, once, from any thread; it returns at once (it is called on the
  // I/O thread or a worker) and holds no thread of the frame meanwhile.
  using Answer = std::function<void(zavo_core::Result<Response>)>;
  std::function<void(const SharedContext&, const Request::Rebuild&, Answer)> rebuild;

  // Checks run before the op is handed to the pool, on the I/O thread for a
  // short request line: cheap and never blocking (no network, no disk, a
  // lock only for a lookup). A failure is answered and logged at once, as
  // the op's own failure would be. Optional.
  std::function<zavo_core::Result<void>(const SharedContext&, const Request&)> precheck;
};

// The handlers built so far: fetch and thumbnail, with their item-id and
// account checks as the precheck.
[[nodiscard]] OpHandlers default_handlers();

// ---- server ----

// Most connections open at once. The extension opens one per request and
// has a few in flight; 512 leaves room for any burst of those, while the
// socket's share of the process stays bounded whatever a peer does: 512
// descriptors of a limit that start-up raises to the hard limit (and half of
// the common 1,024 if it cannot), a read buffer each, and at most
// kMaxLineBytes of request line. When all are taken, the connection that has
// waited longest for its request line is closed for the newcomer (a peer
// that keeps connections idle cannot lock the others out); when every one is
// running an op, new peers wait in the listen backlog until one ends.
inline constexpr std::size_t kMaxConnections = 512;

struct ServerOptions {
  // The folder that holds "fp.sock", "fp-cache", "fp-upload" and
  // "fp-thumbs"; the shared application-group folder when empty.
  std::filesystem::path shared_dir;
  // From accept to the end of the request line: a peer that sends nothing,
  // or trickles its line, is closed once it has passed.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(30);
  // Pause after a failed accept.
  std::chrono::milliseconds accept_pause = std::chrono::seconds(1);
  OpHandlers handlers = default_handlers();
  std::size_t max_connections = kMaxConnections;
  // Where the ops run: the process runtime's blocking pool, handed in by
  // whoever starts the server. Without one the server makes its own with a
  // thread for every connection. Ops beyond the cap of a pool handed in
  // wait for one of its threads.
  std::shared_ptr<zavo_core::BlockingPool> pool;
};

// A listening socket server. Destroying it stops accepting, drops the
// connections still open and waits for running ops to end (a pool handed in
// is left running); the socket file stays behind (the next start removes it).
class Server {
 public:
  // Prepares the folders and binds the socket, in this order: the shared
  // folder created, "fp-cache" emptied and made a folder of the user's alone
  // (0700), "fp-upload" deleted, "fp-thumbs" (when present) made such a
  // folder again if it is not one (a link under its name is removed, never
  // followed), the old socket removed (failures there ignored); the socket
  // made 0600 and bound. Nothing when the socket cannot be bound or restricted: that is
  // logged as ERROR "FileProvider IPC socket unavailable: ...".
  [[nodiscard]] static std::unique_ptr<Server> start(SharedContext context, ServerOptions options);

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  [[nodiscard]] const std::filesystem::path& socket_path() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts the process's socket server once, with default options and its ops
// on `pool` (the server's own when null), and keeps it for the life of the
// process; a second call does nothing. Returns at once; every failure is
// logged, none reaches the caller. Callable from any thread (the server runs
// on threads of its own).
void serve(SharedContext context, std::shared_ptr<zavo_core::BlockingPool> pool = nullptr);

// ---- services of the ops ----

// 26 bytes, each an ASCII letter or digit.
[[nodiscard]] bool is_ulid(std::string_view text);

// The account's runtime, or "account <id> is not running".
[[nodiscard]] zavo_core::Result<AccountRuntime> running_account(const AppContext& context,
                                                                std::string_view account);

// The shared folder's "fp-cache"; touches nothing on disk.
[[nodiscard]] std::filesystem::path cache_dir();

// Downloads the item into "fp-cache/<ulid>" (through ".<ulid>.part" and a
// rename) and answers its path. Fetches of one ULID run one after another.
// Blocks on the network and the disk.
[[nodiscard]] zavo_core::Result<Response> do_fetch(const AppContext& context,
                                                   std::string_view account, std::string_view ulid);

// The item's cached thumbnail in "fp-thumbs", revalidated with the server.
// Blocks on the network and the disk.
[[nodiscard]] zavo_core::Result<Response> do_thumbnail(const AppContext& context,
                                                       std::string_view account,
                                                       std::string_view ulid);

// ---- the requests that change files ----

// Whether `name` can be one entry of the cache folder and a file name of the
// service: "invalid name" for "", ".", ".." and names holding '/', '\' or
// NUL; otherwise the file-name rules' own message. Fails with InvalidName.
[[nodiscard]] zavo_core::Result<void> check_cache_name(std::string_view name);

// A content file handed over by the extension, open for reading.
struct ContentFile {
  // The path as given, its folder resolved; it names the upload.
  std::filesystem::path path;
  // The folder the file was found in, and the file itself: every later step
  // (hashing, sending, moving, removing) works on these, never on the path
  // again, so a file put under the name meanwhile is neither sent, moved nor
  // removed.
  zavo_core::UniqueFd folder;
  zavo_core::UniqueFd file;
};

// The content file a request hands over: an absolute path to a regular file
// (a final symbolic link is not followed) lying in a subfolder of the shared
// folder other than "fp-thumbs". Files directly in the shared folder (state
// databases, registry, socket) and anything elsewhere are refused. The file
// is opened once, without following a link, and must be the user's alone:
// owned by the user ("content file is not the user's own") with no second
// name ("content file has other links", so a hard link to a file elsewhere
// is refused). Together a request can never move, send or delete a file of
// the user's or ours.
[[nodiscard]] zavo_core::Result<ContentFile> check_content_path(std::string_view path);

// A new folder (no `path`) or a new file with the content at `path`, which
// is moved (never copied) into a staging folder of its own in "fp-cache",
// uploaded under `name` and removed either way.
[[nodiscard]] zavo_core::Result<Response> do_create(const AppContext& context,
                                                    std::string_view account,
                                                    const std::optional<std::string>& parent,
                                                    std::string_view name,
                                                    const std::optional<std::string>& path);

// Rename and/or move (when `name` or `parent` is given), then new content
// from `path` (items only); the content file is removed after its upload.
[[nodiscard]] zavo_core::Result<Response> do_modify(
    const AppContext& context, std::string_view account, std::string_view ulid, bool is_folder,
    const std::optional<std::string>& path, const std::optional<std::string>& name,
    const std::optional<std::optional<std::string>>& parent);

// Deletes the folder or item on the server; nothing local is touched.
[[nodiscard]] zavo_core::Result<Response> do_delete(const AppContext& context,
                                                    std::string_view account, std::string_view ulid,
                                                    bool is_folder);

// ---- domain rebuild ----

// Removes the account's domain (its outcome dropped; a kept folder is still
// logged) and registers it again under `label`. Blocks on the platform.
[[nodiscard]] tl::expected<void, std::string> recreate_account_domain(std::string_view account,
                                                                      std::string_view label);

// Rebuilds under way, at most one per account: a request for an account
// whose rebuild is running joins it and gets its outcome. The recreation runs
// on the runtime's blocking pool (one thread per account however many ask);
// nobody waits on a thread for it. Thread-safe.
class DomainRebuilds {
 public:
  using Outcome = tl::expected<void, std::string>;
  using Recreate = std::function<Outcome(std::string_view account, std::string_view label)>;
  using Done = std::function<void(const Outcome&)>;

  explicit DomainRebuilds(Recreate recreate = recreate_account_domain);

  // The process's rebuilds, which the socket's requests use.
  static DomainRebuilds& process();

  // Calls `done` once, on the thread that ends the rebuild: with its
  // outcome, or "domain rebuild task was cancelled" when the pool drops it
  // unrun.
  void start(const std::string& account, const std::string& label, Done done);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Answers a rebuild request through `answer`, once, from any thread:
// "unknown account <id>" at once when the settings have no such account (no
// domain touched); otherwise once the domain is recreated under the
// account's label, whether or not the account is running or has a token.
// Returns at once.
void do_rebuild(const AppContext& context, std::string_view account,
                std::function<void(Response)> answer,
                DomainRebuilds& rebuilds = DomainRebuilds::process());

}  // namespace QuiloRuzorur::fpipc
