// The SQL texts the store runs, and the settings of each of its connections.
// Everything outside the store goes through zavo_state::store::Store; this
// header exists so that the benchmark's raw-SQLite reference loop runs
// exactly the same statements.
#pragma once

#include <chrono>

namespace zavo_state::store::sql {

// Creates what is missing; never alters an existing table.
inline constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS kv (
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS folders (
    ulid        TEXT PRIMARY KEY,
    name        TEXT NOT NULL,
    parent_ulid TEXT,
    local_path  TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_folders_parent ON folders(parent_ulid);
CREATE INDEX IF NOT EXISTS idx_folders_local_path ON folders(local_path);

CREATE TABLE IF NOT EXISTS items (
    ulid              TEXT PRIMARY KEY,
    name              TEXT NOT NULL,
    folder_ulid       TEXT,
    local_path        TEXT NOT NULL,
    version_number    INTEGER NOT NULL,
    sha256            TEXT,
    size              INTEGER NOT NULL,
    mtime_unix        INTEGER NOT NULL,
    locked_by_user_id INTEGER,
    updated_at        TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_items_folder ON items(folder_ulid);
CREATE INDEX IF NOT EXISTS idx_items_local_path ON items(local_path);

CREATE TABLE IF NOT EXISTS jobs (
    id              INTEGER PRIMARY KEY AUTOINCREMENT,
    kind            TEXT NOT NULL,
    payload         TEXT NOT NULL,
    state           TEXT NOT NULL DEFAULT 'pending',
    attempts        INTEGER NOT NULL DEFAULT 0,
    next_attempt_at TEXT NOT NULL,
    last_error      TEXT,
    created_at      TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_jobs_state_next ON jobs(state, next_attempt_at);

CREATE TABLE IF NOT EXISTS folder_decisions (
    folder_ulid TEXT PRIMARY KEY,
    name        TEXT NOT NULL,
    size_bytes  INTEGER NOT NULL,
    decision    TEXT NOT NULL,
    created_at  TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS conflicts (
    id                 INTEGER PRIMARY KEY AUTOINCREMENT,
    item_ulid          TEXT NOT NULL UNIQUE,
    name               TEXT NOT NULL,
    original_item_ulid TEXT,
    local_path         TEXT NOT NULL,
    created_at         TEXT NOT NULL,
    dismissed          INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS upload_sessions (
    local_path TEXT PRIMARY KEY,
    upload_id  TEXT NOT NULL,
    sha256     TEXT NOT NULL,
    created_at TEXT NOT NULL
);
)";

// Applied to every connection. WAL lets readers run beside the one writer.
// In WAL mode NORMAL syncs at checkpoints only: a process crash loses
// nothing that was committed, a power cut may lose the last commits but
// never corrupts the file, and everything here can be fetched again from
// the server. The log is folded into the database every 10,000 pages
// (about 40 MB, SQLite's default is 1,000): pages of the items table and its
// indexes that many pages' commits touch are written to the database once
// per checkpoint, which measured 23% fewer bytes written per item with one
// transaction per page (11% with one commit per row). The log file is
// reused from its start after each checkpoint, and cut back to the size of
// that many pages when it grew past it (journal_size_limit, which the store
// sets on its connections from its limits). A page cache of up to 16 MiB
// (SQLite's default is 2 MiB) keeps the index that counting the items walks
// (about 10 MB at 100,000 items) beside the pages in use, so that each
// count is not a read of every page of that index from the file.
inline constexpr const char* kConnectionSetup =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=10000; "
    "PRAGMA cache_size=-16384;";
// The store's own connections leave the automatic checkpoint to a thread of
// the store (see checkpointer.hpp), which folds the log in once it holds this
// many pages, the same bound as wal_autocheckpoint above: the commit that
// fills the log then returns without copying it, and the next write waits
// for the checkpoint. Other connections to the file (tools, the benchmarks'
// plain client) checkpoint inline as set above.
inline constexpr int kCheckpointPages = 10000;
// How long a store write waits for its turn (the store's writers queue first
// come, first served), and a statement for SQLite's lock while another
// program, or a checkpoint, holds it.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// A Transaction's statements.
inline constexpr const char* kBeginImmediate = "BEGIN IMMEDIATE";
inline constexpr const char* kCommit = "COMMIT";
inline constexpr const char* kRollback = "ROLLBACK";

inline constexpr const char* kGetKv = "SELECT value FROM kv WHERE key = ?";
inline constexpr const char* kSetKv =
    "INSERT INTO kv(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

inline constexpr const char* kUpsertFolder =
    "INSERT INTO folders(ulid, name, parent_ulid, local_path)\n"
    "        VALUES(?, ?, ?, ?)\n"
    "        ON CONFLICT(ulid) DO UPDATE SET\n"
    "            name = excluded.name,\n"
    "            parent_ulid = excluded.parent_ulid,\n"
    "            local_path = excluded.local_path";
inline constexpr const char* kGetFolder =
    "SELECT ulid, name, parent_ulid, local_path FROM folders WHERE ulid = ?";
inline constexpr const char* kGetFolderByPath =
    "SELECT ulid, name, parent_ulid, local_path FROM folders WHERE local_path = ?";
inline constexpr const char* kListFolders =
    "SELECT ulid, name, parent_ulid, local_path FROM folders";
inline constexpr const char* kDeleteItemsInFolder = "DELETE FROM items WHERE folder_ulid = ?";
inline constexpr const char* kDeleteFolder = "DELETE FROM folders WHERE ulid = ?";

inline constexpr const char* kUpsertItem =
    "INSERT INTO items(ulid, name, folder_ulid, local_path, version_number, sha256, size, "
    "mtime_unix, locked_by_user_id, updated_at)\n"
    "        VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
    "        ON CONFLICT(ulid) DO UPDATE SET\n"
    "            name = excluded.name,\n"
    "            folder_ulid = excluded.folder_ulid,\n"
    "            local_path = excluded.local_path,\n"
    "            version_number = excluded.version_number,\n"
    "            sha256 = excluded.sha256,\n"
    "            size = excluded.size,\n"
    "            mtime_unix = excluded.mtime_unix,\n"
    "            locked_by_user_id = excluded.locked_by_user_id,\n"
    "            updated_at = excluded.updated_at";
inline constexpr const char* kGetItem =
    "SELECT ulid, name, folder_ulid, local_path, version_number, sha256, size, mtime_unix, "
    "locked_by_user_id, updated_at FROM items WHERE ulid = ?";
inline constexpr const char* kGetItemByPath =
    "SELECT ulid, name, folder_ulid, local_path, version_number, sha256, size, mtime_unix, "
    "locked_by_user_id, updated_at FROM items WHERE local_path = ?";
// SQLite's lower() folds only A-Z, which is the intended comparison.
inline constexpr const char* kFindItemByPathCi =
    "SELECT ulid, name, folder_ulid, local_path, version_number, sha256, size, mtime_unix, "
    "locked_by_user_id, updated_at\n"
    "        FROM items WHERE lower(local_path) = lower(?)";
inline constexpr const char* kDeleteItem = "DELETE FROM items WHERE ulid = ?";
inline constexpr const char* kCountItems = "SELECT COUNT(*) FROM items";
inline constexpr const char* kListItems =
    "SELECT ulid, name, folder_ulid, local_path, version_number, sha256, size, mtime_unix, "
    "locked_by_user_id, updated_at FROM items";
inline constexpr const char* kListItemsInFolder =
    "SELECT ulid, name, folder_ulid, local_path, version_number, sha256, size, mtime_unix, "
    "locked_by_user_id, updated_at FROM items WHERE folder_ulid = ?";
inline constexpr const char* kMoveItem =
    "UPDATE items SET local_path = ?, name = ?, folder_ulid = ?, updated_at = ? WHERE ulid = ?";

// ?1 new prefix, ?2 old prefix, ?3 old prefix trimmed + "/", ?4 old prefix
// trimmed + "0". Under the column's binary order the paths in [?3, ?4) are
// exactly those that begin with ?3 ('0' follows '/'), so no pattern
// characters exist to escape, the match is case-sensitive, and the path
// index serves it. length() and substr() count characters, not bytes, so the
// rest after an old prefix with umlauts stays whole.
inline constexpr const char* kRewriteFolderPrefix =
    "UPDATE folders SET local_path = ?1 || substr(local_path, length(?2) + 1)\n"
    "        WHERE local_path = ?2 OR (local_path >= ?3 AND local_path < ?4)";
inline constexpr const char* kRewriteItemPrefix =
    "UPDATE items SET local_path = ?1 || substr(local_path, length(?2) + 1)\n"
    "        WHERE local_path = ?2 OR (local_path >= ?3 AND local_path < ?4)";

inline constexpr const char* kEnqueueJob =
    "INSERT INTO jobs(kind, payload, state, attempts, next_attempt_at, created_at) "
    "VALUES(?, ?, 'pending', 0, ?, ?)";
inline constexpr const char* kNextJob =
    "SELECT id, kind, payload, state, attempts, next_attempt_at, last_error\n"
    "        FROM jobs\n"
    "        WHERE state = 'pending' AND next_attempt_at <= ?\n"
    "        ORDER BY id ASC\n"
    "        LIMIT 1";
// The due jobs in the order next_job takes them, at most `?` of them.
inline constexpr const char* kDueJobs =
    "SELECT id, kind, payload, state, attempts, next_attempt_at, last_error\n"
    "        FROM jobs\n"
    "        WHERE state = 'pending' AND next_attempt_at <= ?\n"
    "        ORDER BY id ASC\n"
    "        LIMIT ?";
inline constexpr const char* kPendingJobPayloads =
    "SELECT payload FROM jobs WHERE state = 'pending' AND kind = ?";
inline constexpr const char* kCompleteJob = "UPDATE jobs SET state = 'done' WHERE id = ?";
// The CASE reads the count from before this update: the tenth failure
// (old count 9) marks the job failed.
inline constexpr const char* kFailJob =
    "UPDATE jobs SET attempts = attempts + 1, last_error = ?, next_attempt_at = ?, state = CASE "
    "WHEN attempts >= 9 THEN 'failed' ELSE 'pending' END WHERE id = ?";
inline constexpr const char* kRecentJobs =
    "SELECT id, kind, payload, state, attempts, next_attempt_at, last_error FROM jobs ORDER BY id "
    "DESC LIMIT ?";

inline constexpr const char* kInsertFolderDecision =
    "INSERT INTO folder_decisions(folder_ulid, name, size_bytes, decision, created_at)\n"
    "        VALUES(?, ?, ?, ?, ?)\n"
    "        ON CONFLICT(folder_ulid) DO NOTHING";
inline constexpr const char* kSetFolderDecision =
    "UPDATE folder_decisions SET decision = ? WHERE folder_ulid = ?";
inline constexpr const char* kGetFolderDecision =
    "SELECT decision FROM folder_decisions WHERE folder_ulid = ?";
inline constexpr const char* kListPendingFolderDecisions =
    "SELECT folder_ulid, name, size_bytes, decision, created_at\n"
    "        FROM folder_decisions WHERE decision = 'pending' ORDER BY created_at DESC";

inline constexpr const char* kInsertConflict =
    "INSERT INTO conflicts(item_ulid, name, original_item_ulid, local_path, created_at)\n"
    "        VALUES(?, ?, ?, ?, ?)\n"
    "        ON CONFLICT(item_ulid) DO NOTHING";
inline constexpr const char* kListOpenConflicts =
    "SELECT id, item_ulid, name, original_item_ulid, local_path, created_at\n"
    "        FROM conflicts WHERE dismissed = 0 ORDER BY id DESC";
inline constexpr const char* kDismissConflict = "UPDATE conflicts SET dismissed = 1 WHERE id = ?";

inline constexpr const char* kGetUploadSession =
    "SELECT local_path, upload_id, sha256, created_at FROM upload_sessions WHERE local_path = ?";
inline constexpr const char* kSaveUploadSession =
    "INSERT INTO upload_sessions(local_path, upload_id, sha256, created_at)\n"
    "        VALUES(?, ?, ?, ?)\n"
    "        ON CONFLICT(local_path) DO UPDATE SET\n"
    "            upload_id = excluded.upload_id,\n"
    "            sha256 = excluded.sha256,\n"
    "            created_at = excluded.created_at";
inline constexpr const char* kDeleteUploadSession =
    "DELETE FROM upload_sessions WHERE local_path = ?";

}  // namespace zavo_state::store::sql
