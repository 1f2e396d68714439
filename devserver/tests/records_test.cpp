// Stops that say when the user stopped, the Idempotency-Key kept with each stored row (for
// tests that count records across retries), and tokens expired on demand.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "harness.hpp"
#include "util.hpp"

using namespace devserver_test;
using pendula::devserver::format_iso;
using pendula::devserver::parse_iso;

namespace {

class RecordsTest : public SignedInServerTest {
 protected:
  // The server's own clock (it may have been moved forward).
  int64_t server_now() {
    return ms(
        api->admin("POST", "/__admin/clock", {{"advanceMs", 0}}).json_body["data"]["serverTime"]);
  }
  json entry(const std::string& id) {
    json d = api->dump();
    for (const auto& e : d["timeEntries"])
      if (e["id"] == id) return e;
    return nullptr;
  }
  json batch(const std::string& entry_id, std::initializer_list<const char*> titles) {
    json list = json::array();
    for (const char* t : titles)
      list.push_back({{"appName", "Code"},
                      {"windowTitle", t},
                      {"durationSeconds", 5},
                      {"category", "NEUTRAL"}});
    return {{"timeEntryId", entry_id}, {"activities", list}};
  }
  void arm(const json& fault) {
    Reply r = api->admin("POST", "/__admin/faults", fault);
    ASSERT_EQ(r.status, 200) << r.body;
  }
};

const char* kShot = "data:image/jpeg;base64,/9j/2Q==";

}  // namespace

TEST_F(RecordsTest, StopEndsTheEntryAtTheGivenEndTimeAndSetsBillable) {
  Reply start = api->post("/time/start", {{"projectId", "p_web"}, {"isBillable", true}});
  ASSERT_EQ(start.status, 200) << start.body;
  std::string id = start.json_body["data"]["id"];
  int64_t started = ms(start.json_body["data"]["startTime"]);
  advance_clock(600'000);  // the stop waited ten minutes in an offline queue

  std::string stopped_at = format_iso(started + 300'000);
  Reply stop = api->post("/time/stop",
                         {{"timeEntryId", id}, {"endTime", stopped_at}, {"isBillable", false}});
  ASSERT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(stop.json_body["data"]["endTime"], stopped_at);
  EXPECT_EQ(stop.json_body["data"]["durationSeconds"], 300);
  EXPECT_EQ(stop.json_body["data"]["isBillable"], false);
  json stored = entry(id);
  EXPECT_EQ(stored["endTime"], stopped_at);
  EXPECT_EQ(stored["durationSeconds"], 300);
  EXPECT_EQ(stored["isBillable"], false);

  // Stopped already: still the conflict, whatever the end time says.
  Reply again = api->post("/time/stop", {{"timeEntryId", id}, {"endTime", stopped_at}});
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(entry(id)["endTime"], stopped_at);
}

TEST_F(RecordsTest, StopWithoutEndTimeOrBillableKeepsTheOldBehaviour) {
  std::string id =
      api->post("/time/start", {{"isBillable", false}}).json_body["data"]["id"].get<std::string>();
  advance_clock(90'000);
  Reply stop = api->post("/time/stop", {{"notes", "done"}});  // the running one
  ASSERT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(stop.json_body["data"]["id"], id);
  EXPECT_EQ(stop.json_body["data"]["isBillable"], false);
  EXPECT_GE(stop.json_body["data"]["durationSeconds"].get<int64_t>(), 90);
  EXPECT_LE(std::abs(ms(stop.json_body["data"]["endTime"]) - server_now()), 5'000);
}

TEST_F(RecordsTest, StopEndTimeBeforeTheStartOrFarAheadIsRefusedAndChangesNothing) {
  Reply start = api->post("/time/start", {{"projectId", "p_web"}});
  std::string id = start.json_body["data"]["id"];
  int64_t started = ms(start.json_body["data"]["startTime"]);
  advance_clock(60'000);

  struct Case {
    const char* name;
    json end_time;
  };
  const Case cases[] = {
      {"before the start", format_iso(started - 1)},
      {"ten minutes ahead of the server", format_iso(server_now() + 600'000)},
      {"not a timestamp", "five past nine"},
      {"not a string", 1760000000000},
      {"impossible date", "2026-02-30T09:00:00.000Z"},
  };
  for (const auto& c : cases) {
    Reply r = api->post("/time/stop",
                        {{"timeEntryId", id}, {"endTime", c.end_time}, {"isBillable", false}});
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    EXPECT_EQ(r.json_body.value("success", true), false) << c.name;
    json e = entry(id);
    EXPECT_TRUE(e["endTime"].is_null()) << c.name;
    EXPECT_EQ(e["isBillable"], true) << c.name;
  }

  // Equal to the start: stopped within its first second, still a record.
  Reply at_start = api->post("/time/stop", {{"timeEntryId", id}, {"endTime", format_iso(started)}});
  ASSERT_EQ(at_start.status, 200) << at_start.body;
  EXPECT_EQ(at_start.json_body["data"]["durationSeconds"], 0);
}

TEST_F(RecordsTest, StopEndTimeSlightlyAheadOfTheServerIsTakenAsNow) {
  std::string id = api->post("/time/start", json::object()).json_body["data"]["id"];
  advance_clock(120'000);
  int64_t now = server_now();
  Reply stop =
      api->post("/time/stop", {{"timeEntryId", id}, {"endTime", format_iso(now + 30'000)}});
  ASSERT_EQ(stop.status, 200) << stop.body;
  int64_t end = ms(stop.json_body["data"]["endTime"]);
  EXPECT_GE(end, now);
  EXPECT_LT(end, now + 30'000);  // clamped, not the client's future instant
  EXPECT_LE(end, server_now());
}

TEST_F(RecordsTest, TheDumpNamesTheKeyOfEveryRowAKeyedRequestCreated) {
  Reply start =
      api->post("/time/start", {{"projectId", "p_web"}}, {{"Idempotency-Key", "start-1"}});
  ASSERT_EQ(start.status, 200) << start.body;
  std::string id = start.json_body["data"]["id"];
  ASSERT_EQ(api->post("/activities", batch(id, {"a", "b"}), {{"Idempotency-Key", "acts-1"}}).status,
            200);
  ASSERT_EQ(api->post("/activities", batch(id, {"c"})).status, 200);  // no key
  ASSERT_EQ(api->post("/screenshots", {{"timeEntryId", id}, {"storagePath", kShot}},
                      {{"Idempotency-Key", "shot-1"}})
                .status,
            200);
  ASSERT_EQ(api->post("/screenshots", {{"timeEntryId", id}, {"storagePath", kShot}}).status, 200);
  Reply manual = api->post(
      "/time/manual",
      {{"startTime", "2026-03-01T09:00:00.000Z"}, {"endTime", "2026-03-01T10:00:00.000Z"}},
      {{"Idempotency-Key", "manual-1"}});
  ASSERT_EQ(manual.status, 200) << manual.body;
  Reply plain = api->post("/time/manual", {{"startTime", "2026-03-02T09:00:00.000Z"},
                                           {"endTime", "2026-03-02T10:00:00.000Z"}});
  ASSERT_EQ(plain.status, 200) << plain.body;
  ASSERT_EQ(api->post("/time/stop", {{"timeEntryId", id}}, {{"Idempotency-Key", "stop-1"}}).status,
            200);

  auto check = [&](const json& d, const std::string& where) {
    std::map<std::string, json> entries;
    for (const auto& e : d["timeEntries"]) entries[e["id"]] = e;
    EXPECT_EQ(entries[id]["idempotencyKey"], "start-1") << where;
    EXPECT_EQ(entries[id]["stopIdempotencyKey"], "stop-1") << where;
    EXPECT_EQ(entries[manual.json_body["data"]["id"]]["idempotencyKey"], "manual-1") << where;
    EXPECT_TRUE(entries[manual.json_body["data"]["id"]]["stopIdempotencyKey"].is_null()) << where;
    EXPECT_TRUE(entries[plain.json_body["data"]["id"]]["idempotencyKey"].is_null()) << where;
    std::map<std::string, json> titles;
    for (const auto& a : d["activities"]) titles[a["windowTitle"]] = a["idempotencyKey"];
    EXPECT_EQ(titles["a"], "acts-1") << where;
    EXPECT_EQ(titles["b"], "acts-1") << where;
    ASSERT_TRUE(titles.count("c")) << where;
    EXPECT_TRUE(titles["c"].is_null()) << where;
    ASSERT_EQ(d["screenshots"].size(), 2u) << where;
    EXPECT_EQ(d["screenshots"][0]["idempotencyKey"], "shot-1") << where;
    EXPECT_TRUE(d["screenshots"][1]["idempotencyKey"].is_null()) << where;
  };
  check(api->dump(), "GET /__admin/dump");
  std::string db = server->db_path();
  server->kill_and_wait(SIGKILL);
  auto [rc, out] = run_tool({"dump", "--db", db});
  ASSERT_EQ(rc, 0) << out;
  check(json::parse(out), "dump --db");
}

TEST_F(RecordsTest, ARetryAfterALostReplyLeavesOneRowSetPerKey) {
  std::string id = api->post("/time/start", json::object()).json_body["data"]["id"];
  arm({{"count", 1}, {"path", "/activities"}, {"action", "drop_reply"}});
  arm({{"count", 1}, {"path", "/screenshots"}, {"action", "drop_reply"}});
  EXPECT_FALSE(
      api->post("/activities", batch(id, {"x", "y"}), {{"Idempotency-Key", "acts-9"}}).has_reply());
  EXPECT_FALSE(api->post("/screenshots", {{"timeEntryId", id}, {"storagePath", kShot}},
                         {{"Idempotency-Key", "shot-9"}})
                   .has_reply());
  Reply acts = api->post("/activities", batch(id, {"x", "y"}), {{"Idempotency-Key", "acts-9"}});
  Reply shot = api->post("/screenshots", {{"timeEntryId", id}, {"storagePath", kShot}},
                         {{"Idempotency-Key", "shot-9"}});
  EXPECT_EQ(acts.header("Idempotency-Replayed"), "true");
  EXPECT_EQ(shot.header("Idempotency-Replayed"), "true");
  json d = api->dump();
  auto keyed = [&](const char* table, const char* key) {
    return std::count_if(d[table].begin(), d[table].end(),
                         [&](const json& r) { return r["idempotencyKey"] == key; });
  };
  EXPECT_EQ(keyed("activities", "acts-9"), 2);  // one batch of two, not two batches
  EXPECT_EQ(keyed("screenshots", "shot-9"), 1);

  // A replay can lose its reply too; its line names both the fault and the replay.
  arm({{"count", 1}, {"path", "/screenshots"}, {"action", "drop_reply"}});
  EXPECT_FALSE(api->post("/screenshots", {{"timeEntryId", id}, {"storagePath", kShot}},
                         {{"Idempotency-Key", "shot-9"}})
                   .has_reply());
  EXPECT_TRUE(
      server->wait_for_log_line("POST /api/v1/screenshots 200 fault=drop_reply replayed "
                                "(committed, reply dropped) key=shot-9"));
  d = api->dump();
  EXPECT_EQ(keyed("screenshots", "shot-9"), 1);
}

TEST_F(RecordsTest, EachRequestLogLineNamesItsKey) {
  std::string id = api->post("/time/start", json::object(), {{"Idempotency-Key", "log-start"}})
                       .json_body["data"]["id"];
  arm({{"count", 1}, {"path", "/time/heartbeat"}, {"action", "status"}, {"status", 503}});
  EXPECT_EQ(
      api->post("/time/heartbeat", {{"timeEntryId", id}}, {{"Idempotency-Key", "log-beat"}}).status,
      503);
  EXPECT_EQ(api->get("/projects").status, 200);
  EXPECT_EQ(api->post("/time/stop", {{"timeEntryId", id}}, {{"Idempotency-Key", "odd key"}}).status,
            200);
  ASSERT_TRUE(server->wait_for_log_line("POST /api/v1/time/start 200 key=log-start"));
  ASSERT_TRUE(
      server->wait_for_log_line("POST /api/v1/time/heartbeat 503 fault=status key=log-beat"));
  // Still one field: a space in the key does not split the line.
  ASSERT_TRUE(server->wait_for_log_line("POST /api/v1/time/stop 200 key=odd?key"));
  ASSERT_TRUE(server->wait_for_log_line("GET /api/v1/projects 200"));
  for (const auto& line : server->log_lines()) {
    if (line.find("/projects") != std::string::npos ||
        line.find("/auth/login") != std::string::npos) {
      EXPECT_EQ(line.find("key="), std::string::npos) << line;
    }
  }
}

TEST_F(RecordsTest, ExpiringAUsersTokensRefusesThemUntilTheUserSignsInAgain) {
  Api bob(*server);
  bob.login("bob@example.test");
  Api alice_too(*server);
  alice_too.login("alice@example.test");
  ASSERT_EQ(api->get("/projects").status, 200);

  Reply expire = api->admin("POST", "/__admin/expire-tokens", {{"email", "Alice@Example.test"}});
  ASSERT_EQ(expire.status, 200) << expire.body;
  EXPECT_EQ(expire.json_body["data"]["expired"], 2);  // both of her sign-ins
  for (const Api* a : {api.get(), &alice_too}) {
    Reply r = a->post("/time/start", json::object());
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_NE(r.json_body["message"].get<std::string>().find("expired"), std::string::npos);
  }
  EXPECT_TRUE(api->dump()["timeEntries"].empty());  // the refused start stored nothing
  EXPECT_EQ(bob.get("/projects").status, 200);      // other users keep theirs

  api->login("alice@example.test");
  EXPECT_EQ(api->get("/projects").status, 200);

  EXPECT_EQ(api->admin("POST", "/__admin/expire-tokens", {{"email", "nobody@example.test"}}).status,
            404);
  EXPECT_EQ(api->admin("POST", "/__admin/expire-tokens", json::object()).status, 400);
  Reply no_admin = api->request("POST", "/__admin/expire-tokens",
                                json{{"email", "bob@example.test"}}.dump(), {});
  EXPECT_EQ(no_admin.status, 401);
  EXPECT_EQ(bob.get("/projects").status, 200);

  auto plain = ServerProcess::start();
  Api p(*plain);
  p.login("alice@example.test");
  EXPECT_EQ(
      p.request("POST", "/__admin/expire-tokens", json{{"email", "alice@example.test"}}.dump(), {})
          .status,
      404);
  EXPECT_EQ(p.get("/projects").status, 200);
}

// A database file from before the keys were kept: its rows survive, read with no key, and
// new rows keep theirs.
TEST(DevServerMigration, AFileWithoutTheKeyColumnsIsUpgradedInPlace) {
  std::string db, entry_id;
  {
    auto first = ServerProcess::start(with_faults());
    db = first->db_path();
    Api api(*first);
    api.login("alice@example.test");
    entry_id = api.post("/time/start", json::object()).json_body["data"]["id"];
    ASSERT_EQ(api.post("/activities", {{"timeEntryId", entry_id},
                                       {"activities", json::array({{{"appName", "Old"},
                                                                    {"windowTitle", "old"},
                                                                    {"durationSeconds", 5},
                                                                    {"category", "NEUTRAL"}}})}})
                  .status,
              200);
    ASSERT_EQ(api.post("/screenshots", {{"timeEntryId", entry_id}, {"storagePath", kShot}}).status,
              200);
  }
  // Turn the file back into the earlier layout.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  for (const char* sql : {"ALTER TABLE time_entries DROP COLUMN idem_key",
                          "ALTER TABLE time_entries DROP COLUMN stop_idem_key",
                          "ALTER TABLE activities DROP COLUMN idem_key",
                          "ALTER TABLE screenshots DROP COLUMN idem_key"}) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  }
  sqlite3_close(raw);

  // The offline reader first (it opens the file as the server does), then the server.
  auto [rc, out] = run_tool({"dump", "--db", db});
  ASSERT_EQ(rc, 0) << out;
  json offline = json::parse(out);
  ASSERT_EQ(offline["timeEntries"].size(), 1u);
  EXPECT_TRUE(offline["timeEntries"][0]["idempotencyKey"].is_null());

  auto again = ServerProcess::start([&] {
    auto o = with_faults();
    o.db_path = db;
    return o;
  }());
  Api api(*again);
  api.login("alice@example.test");
  ASSERT_EQ(api.post("/screenshots", {{"timeEntryId", entry_id}, {"storagePath", kShot}},
                     {{"Idempotency-Key", "after-upgrade"}})
                .status,
            200);
  ASSERT_EQ(
      api.post("/time/stop", {{"timeEntryId", entry_id}}, {{"Idempotency-Key", "stop-new"}}).status,
      200);
  json d = api.dump();
  ASSERT_EQ(d["timeEntries"].size(), 1u);
  EXPECT_EQ(d["timeEntries"][0]["id"], entry_id);
  EXPECT_TRUE(d["timeEntries"][0]["idempotencyKey"].is_null());
  EXPECT_EQ(d["timeEntries"][0]["stopIdempotencyKey"], "stop-new");
  ASSERT_EQ(d["activities"].size(), 1u);
  EXPECT_EQ(d["activities"][0]["windowTitle"], "old");
  EXPECT_TRUE(d["activities"][0]["idempotencyKey"].is_null());
  ASSERT_EQ(d["screenshots"].size(), 2u);
  EXPECT_TRUE(d["screenshots"][0]["idempotencyKey"].is_null());
  EXPECT_EQ(d["screenshots"][1]["idempotencyKey"], "after-upgrade");
}
