// A server killed right after a 2xx reply has kept everything it acknowledged.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "harness.hpp"

using namespace devserver_test;

TEST(DevServerDurability, SigkillAfterTheReplyLosesNothingAcknowledged) {
  auto server = ServerProcess::start(with_faults());
  const std::string db = server->db_path();
  Api api(*server);
  api.login("alice@example.test");

  std::vector<std::string> entry_ids, activity_ids, screenshot_ids;
  std::string running = api.post("/time/start", {{"projectId", "p_web"}}).json_body["data"]["id"];
  entry_ids.push_back(running);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(api.post("/time/heartbeat", {{"timeEntryId", running}}).status, 200);
  for (int i = 0; i < 20; ++i) {
    Reply m = api.post("/time/manual", {{"startTime", "2026-06-01T08:00:00.000Z"},
                                        {"endTime", "2026-06-01T08:30:00.000Z"},
                                        {"notes", "m" + std::to_string(i)}});
    ASSERT_EQ(m.status, 200);
    entry_ids.push_back(m.json_body["data"]["id"]);
    Reply a =
        api.post("/activities", {{"timeEntryId", running},
                                 {"activities", json::array({{{"appName", "Code"},
                                                              {"windowTitle", std::to_string(i)},
                                                              {"durationSeconds", 5},
                                                              {"category", "NEUTRAL"}}})}});
    ASSERT_EQ(a.status, 200);
    activity_ids.push_back(a.json_body["data"]["ids"][0]);
  }
  Reply shot = api.post("/screenshots", {{"timeEntryId", running},
                                         {"storagePath", "data:image/jpeg;base64,/9j/2Q=="},
                                         {"mouseEvents", 4}});
  ASSERT_EQ(shot.status, 200) << shot.body;
  screenshot_ids.push_back(shot.json_body["data"]["id"]);
  Reply last = api.post("/time/stop", {{"timeEntryId", running}, {"notes", "final"}});
  ASSERT_EQ(last.status, 200);

  int status = server->kill_and_wait(SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(WTERMSIG(status), SIGKILL);

  auto [rc, out] = run_tool({"dump", "--db", db});
  ASSERT_EQ(rc, 0) << out;
  json d = json::parse(out);
  auto ids_of = [&](const char* key) {
    std::set<std::string> s;
    for (const auto& r : d[key]) s.insert(r["id"].get<std::string>());
    return s;
  };
  auto entries = ids_of("timeEntries"), activities = ids_of("activities"),
       shots = ids_of("screenshots");
  for (const auto& id : entry_ids) EXPECT_TRUE(entries.count(id)) << id;
  for (const auto& id : activity_ids) EXPECT_TRUE(activities.count(id)) << id;
  for (const auto& id : screenshot_ids) EXPECT_TRUE(shots.count(id)) << id;
  EXPECT_EQ(d["heartbeats"][running], 3);
  for (const auto& e : d["timeEntries"])
    if (e["id"] == running) {
      EXPECT_EQ(e["notes"], "final");
      EXPECT_FALSE(e["endTime"].is_null());
    }

  // The same database (and the same seed again) serves on after a restart, without duplicates.
  auto again = ServerProcess::start([&] {
    auto o = with_faults();
    o.db_path = db;
    return o;
  }());
  Api api2(*again);
  api2.login("alice@example.test");
  json d2 = api2.dump();
  EXPECT_EQ(d2["users"].size(), 3u);
  EXPECT_EQ(d2["timeEntries"].size(), entry_ids.size());
  EXPECT_EQ(api2.get("/time/entries?limit=100").json_body["data"]["entries"].size(),
            entry_ids.size());
}

TEST(DevServerDurability, RestartWithANewSeedPasswordSignsInWithTheNewOne) {
  std::string dir = make_temp_dir();
  std::string db = dir + "/kept.sqlite";
  auto [rc1, out1] = run_tool({"make-seed", "--out", dir + "/one.json"});
  auto [rc2, out2] = run_tool({"make-seed", "--out", dir + "/two.json"});
  ASSERT_EQ(rc1, 0);
  ASSERT_EQ(rc2, 0);
  json one = json::parse(out1), two = json::parse(out2);
  auto start_with = [&](const std::string& seed_file) {
    StartOptions o;
    o.db_path = db;
    o.no_seed = true;
    o.extra_args = {"--seed", seed_file};
    return ServerProcess::start(o);
  };
  {
    auto first = start_with(dir + "/one.json");
    Api api(*first);
    api.login(one["email"], one["password"]);
    ASSERT_EQ(api.post("/time/start", {{"projectId", "prj_website"}}).status, 200);
  }
  auto second = start_with(dir + "/two.json");
  Api api(*second);
  EXPECT_THROW(api.login(one["email"], one["password"]), std::runtime_error);
  api.login(two["email"], two["password"]);
  EXPECT_FALSE(api.get("/time/active").json_body["data"].is_null());  // data kept
  EXPECT_EQ(api.get("/projects").json_body["data"].size(), 3u);       // no duplicates
}
