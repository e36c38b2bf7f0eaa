/*
 * Pins the JSON form of the engine's status and the behaviour of the record that threads share.
 * The first two tests compare whole dumped strings, so key order, nulls and time format are part
 * of the contract, and a new or moved field breaks them. The last two change a SharedStatus
 * through its methods and read it back through snapshot(). Its byte total outlives a transfer,
 * while end_transfer() clears current_transfer.
 */
#include "zavo_sync/status.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

namespace zavo_sync::engine {
namespace {

using namespace std::chrono;
using zavo_core::time::Timestamp;

TEST(StatusJson, AFreshEngineBelievesItsTokenAndTheDefaultRecordDoesNot) {
  EXPECT_EQ(to_json(SyncStatus::initial()).dump(),
            R"({"running":false,"paused":false,"last_error":null,"pending_jobs":0,"cursor":0,)"
            R"("last_poll_at":null,"last_sync_at":null,"items_synced":0,"bytes_transferred":0,)"
            R"("auth_ok":true,"offline":false,"current_transfer":null,"open_conflicts":0,)"
            R"("pending_folder_decisions":0,"safety":{"started_at":null,"in_initial_grace":false,)"
            R"("pending_deletes":0,"recent_propagated_deletes":0,"tripped_alert":null}})");
  // The default record differs from initial() in auth_ok alone: flipping that one field makes the
  // two equal.
  SyncStatus expected_default = SyncStatus::initial();
  expected_default.auth_ok = false;
  EXPECT_EQ(SyncStatus{}, expected_default);
  EXPECT_FALSE(to_json(SyncStatus{})["auth_ok"].get<bool>());
}

TEST(StatusJson, ABusyEngineWritesEveryValueInOrderWithTimesInZ) {
  SyncStatus status = SyncStatus::initial();
  status.running = true;
  status.paused = true;
  status.last_error = "Anmeldung abgelaufen — \"neu\"";
  status.cursor = 42;
  // The fraction follows the value: 500ms is written as .500, 7ns as .000000007, and the midnight
  // in started_at without a fraction.
  status.last_poll_at = Timestamp{sys_days{2024y / 1 / 2}} + 3h + 4min + 5s + 500ms;
  status.last_sync_at = Timestamp{sys_days{2024y / 1 / 2}} + 3h + 4min + 6s + 7ns;
  status.items_synced = 12;
  status.bytes_transferred = 9'000'000'000;
  status.offline = true;
  status.current_transfer = TransferProgress{"Bericht.pdf", "down", 1'000, 2'000};
  status.open_conflicts = 2;
  status.pending_folder_decisions = 1;
  status.safety = SafetyStatus{Timestamp{sys_days{2024y / 1 / 2}}, true, 3, 4, "Alarm"};
  EXPECT_EQ(to_json(status).dump(),
            R"({"running":true,"paused":true,"last_error":"Anmeldung abgelaufen — \"neu\"",)"
            R"("pending_jobs":0,"cursor":42,"last_poll_at":"2024-01-02T03:04:05.500Z",)"
            R"("last_sync_at":"2024-01-02T03:04:06.000000007Z","items_synced":12,)"
            R"("bytes_transferred":9000000000,"auth_ok":true,"offline":true,)"
            R"("current_transfer":{"name":"Bericht.pdf","direction":"down","done_bytes":1000,)"
            R"("total_bytes":2000},"open_conflicts":2,"pending_folder_decisions":1,)"
            R"("safety":{"started_at":"2024-01-02T00:00:00Z","in_initial_grace":true,)"
            R"("pending_deletes":3,"recent_propagated_deletes":4,"tripped_alert":"Alarm"}})");
}

TEST(SharedStatus, TransfersCountBytesWithAndWithoutARunningTransfer) {
  SharedStatus status;
  status.add_transferred(10);
  EXPECT_EQ(status.snapshot().bytes_transferred, 10);
  EXPECT_FALSE(status.snapshot().current_transfer);

  // Negative done and total values are raised to 0.
  status.begin_transfer("a.bin", "up", -5, -1);
  EXPECT_EQ(status.snapshot().current_transfer, (TransferProgress{"a.bin", "up", 0, 0}));
  // Starts with 100 bytes already done and adds 50: the transfer shows 150, but the total goes
  // from 10 to 60, because the starting offset does not count as transferred.
  status.begin_transfer("b.bin", "down", 100, 300);
  status.add_transferred(50);
  EXPECT_EQ(status.snapshot().current_transfer, (TransferProgress{"b.bin", "down", 150, 300}));
  EXPECT_EQ(status.snapshot().bytes_transferred, 60);

  // 60 plus the largest value would overflow the signed 64-bit total, which stops at the maximum
  // instead.
  status.add_transferred(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(status.snapshot().bytes_transferred, std::numeric_limits<std::int64_t>::max());

  status.end_transfer();
  EXPECT_FALSE(status.snapshot().current_transfer);

  status.set_last_error("boom");
  EXPECT_EQ(status.snapshot().last_error, "boom");
  status.set_last_error(std::nullopt);
  EXPECT_FALSE(status.snapshot().last_error);
}

TEST(SharedStatus, CopiesShareOneRecordAndConcurrentWritersLoseNothing) {
  SharedStatus status;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // Captured by copy, so the threads write through separate SharedStatus objects; the original
    // still sees 4 x 1,000.
    writers.emplace_back([copy = status]() mutable {
      for (int i = 0; i < 1'000; ++i) copy.add_transferred(1);
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(status.snapshot().bytes_transferred, 4'000);
  // update() returns the callable's result. A true auth_ok shows that the shared record does not
  // begin as a default SyncStatus.
  EXPECT_TRUE(status.update([](SyncStatus& record) { return record.auth_ok; }));
}

}  // namespace
}  // namespace zavo_sync::engine
