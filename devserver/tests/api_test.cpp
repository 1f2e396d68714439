// Endpoint behaviour over real HTTP against the real server binary.
#include <gtest/gtest.h>

#include <fstream>

#include "harness.hpp"
#include "util.hpp"

using namespace devserver_test;
using pendula::devserver::parse_iso;

namespace {

class ApiTest : public SignedInServerTest {
 protected:
};

void expect_error_reply(const Reply& r, int status, const std::string& context) {
  EXPECT_EQ(r.status, status) << context << ": " << r.body;
  ASSERT_TRUE(r.json_body.is_object()) << context << ": not JSON: " << r.body;
  EXPECT_EQ(r.json_body.value("success", true), false) << context;
  ASSERT_TRUE(r.json_body.contains("message")) << context;
  EXPECT_FALSE(r.json_body["message"].get<std::string>().empty()) << context;
}

}  // namespace

TEST(DevServerStartup, MakeSeedOutputSignsInAndServesTheDemoProjects) {
  std::string dir = make_temp_dir();
  auto [rc, out] =
      run_tool({"make-seed", "--out", dir + "/demo.json", "--email", "Someone@Example.test"});
  ASSERT_EQ(rc, 0) << out;
  json printed = json::parse(out);
  std::string password = printed.at("password").get<std::string>();
  EXPECT_GE(password.size(), 16u);
  EXPECT_EQ(printed.at("email"), "someone@example.test");

  // The file holds no clear-text password.
  std::ifstream file(dir + "/demo.json");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find(password), std::string::npos);

  // Two runs make different passwords.
  auto [rc2, out2] = run_tool({"make-seed", "--out", dir + "/demo2.json"});
  ASSERT_EQ(rc2, 0);
  EXPECT_NE(json::parse(out2).at("password"), printed.at("password"));

  auto server = ServerProcess::start([&] {
    StartOptions o;
    o.seed = json::parse(text);
    return o;
  }());
  const json& first = server->first_line();
  EXPECT_EQ(first.at("event"), "listening");
  EXPECT_GT(first.at("port").get<int>(), 0);
  EXPECT_EQ(first.at("baseUrl"), "http://127.0.0.1:" + std::to_string(server->port()) + "/api/v1");
  EXPECT_TRUE(first.at("adminToken").is_null());

  Api api(*server);
  json signed_in = api.login(printed["email"], password);
  EXPECT_EQ(signed_in["activeOrganization"]["id"], printed["organizationId"]);
  Reply projects = api.get("/projects");
  ASSERT_EQ(projects.status, 200);
  const json& list = projects.json_body["data"];
  ASSERT_EQ(list.size(), 3u);
  int one_minute = 0, blurred = 0;
  for (const auto& p : list) {
    for (const char* key : {"id", "name", "code", "clientName"})
      EXPECT_TRUE(p[key].is_string()) << key;
    EXPECT_TRUE(p["screenshotIntervalMins"].is_number());
    EXPECT_TRUE(p["blurScreenshots"].is_boolean());
    ASSERT_FALSE(p["tasks"].empty());
    for (const auto& t : p["tasks"])
      for (const char* key : {"id", "name", "priority"}) EXPECT_TRUE(t[key].is_string()) << key;
    one_minute += p["screenshotIntervalMins"] == 1;
    blurred += p["blurScreenshots"] == true;
  }
  EXPECT_EQ(one_minute, 1);
  EXPECT_EQ(blurred, 1);

  // Wrong password for the demo user.
  Reply wrong =
      api.request("POST", "/api/v1/auth/login",
                  json{{"email", printed["email"]}, {"password", password + "x"}}.dump(), {});
  EXPECT_EQ(wrong.status, 401);
}

TEST(DevServerStartup, RefusesBadCommandLinesAndSeeds) {
  std::string dir = make_temp_dir();
  std::ofstream(dir + "/bad.json") << R"({"users":[{"email":"x@example.test"}]})";
  std::ofstream(dir + "/notjson.json") << "users: []";
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "0"},
      {"--db", dir + "/a.sqlite", "--port", "70000"},
      {"--db", dir + "/a.sqlite", "--max-body", "ten"},
      {"--db", dir + "/a.sqlite", "--base-path", "api"},
      {"--db", dir + "/a.sqlite", "--seed", dir + "/missing.json"},
      {"--db", dir + "/a.sqlite", "--seed", dir + "/bad.json"},
      {"--db", dir + "/a.sqlite", "--seed", dir + "/notjson.json"},
      {"--db", dir + "/a.sqlite", "--bogus"},
      {"make-seed"},
  };
  for (const auto& args : cases) {
    auto [rc, out] = run_tool(args);
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_NE(rc, 0) << joined;
    EXPECT_EQ(out.find("listening"), std::string::npos) << joined;
  }
}

TEST_F(ApiTest, TimerRunsFromStartThroughHeartbeatToStop) {
  EXPECT_TRUE(api->get("/time/active").json_body["data"].is_null());

  Reply start = api->post(
      "/time/start", {{"projectId", "p_web"}, {"taskId", "t_web_1"}, {"notes", "Landing work"}});
  ASSERT_EQ(start.status, 200) << start.body;
  ASSERT_TRUE(start.json_body["success"].get<bool>());
  std::string id = start.json_body["data"]["id"];
  EXPECT_FALSE(id.empty());
  EXPECT_NE(id.rfind("offline_session_", 0), 0u);

  advance_clock(95'000);
  Reply active = api->get("/time/active");
  ASSERT_EQ(active.status, 200);
  const json& a = active.json_body["data"];
  EXPECT_EQ(a["id"], id);
  EXPECT_EQ(a["notes"], "Landing work");
  EXPECT_EQ(a["isBillable"], true);
  EXPECT_EQ(a["project"]["id"], "p_web");
  EXPECT_EQ(a["project"]["screenshotIntervalMins"], 1);
  EXPECT_EQ(a["project"]["tasks"].size(), 2u);
  EXPECT_EQ(a["task"]["name"], "Landing");
  int64_t expected = (ms(a["serverTime"]) - ms(a["startTime"])) / 1000;
  EXPECT_EQ(a["elapsedSeconds"].get<int64_t>(), expected);
  EXPECT_GE(expected, 95);

  Reply beat = api->post("/time/heartbeat", {{"timeEntryId", id}});
  ASSERT_EQ(beat.status, 200) << beat.body;
  EXPECT_TRUE(parse_iso(beat.json_body["data"]["lastHeartbeatAt"].get<std::string>()));
  api->post("/time/heartbeat", {{"timeEntryId", id}});
  EXPECT_EQ(api->dump()["heartbeats"][id], 2);

  Reply stop = api->post("/time/stop", {{"notes", "Done"}, {"timeEntryId", id}});
  ASSERT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(stop.json_body["data"]["notes"], "Done");
  EXPECT_FALSE(stop.json_body["data"]["endTime"].is_null());
  EXPECT_TRUE(api->get("/time/active").json_body["data"].is_null());

  Reply entries = api->get("/time/entries?limit=10");
  ASSERT_EQ(entries.status, 200);
  const json& list = entries.json_body["data"]["entries"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["project"]["name"], "Web");
  EXPECT_EQ(list[0]["isBillable"], true);
  EXPECT_EQ(list[0]["durationSeconds"].get<int64_t>(),
            (ms(list[0]["endTime"]) - ms(list[0]["startTime"])) / 1000);
  EXPECT_GE(list[0]["durationSeconds"].get<int64_t>(), 95);

  // Stopping it again is a conflict, and heartbeats for it are refused.
  expect_error_reply(api->post("/time/stop", {{"timeEntryId", id}}), 409, "second stop");
  expect_error_reply(api->post("/time/heartbeat", {{"timeEntryId", id}}), 409,
                     "heartbeat after stop");
}

TEST_F(ApiTest, StartWithoutProjectSendsNotesOnlyAndStopWithoutIdStopsTheRunningEntry) {
  Reply start = api->post("/time/start", {{"notes", "Active Session Deliverable"}});
  ASSERT_EQ(start.status, 200) << start.body;
  EXPECT_TRUE(start.json_body["data"]["projectId"].is_null());
  EXPECT_FALSE(start.json_body["data"].contains("project"));
  Reply stop = api->post("/time/stop", {{"notes", "Work Session Completed"}});
  ASSERT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(stop.json_body["data"]["id"], start.json_body["data"]["id"]);
  expect_error_reply(api->post("/time/stop", {{"notes", "x"}}), 404, "nothing running");
}

TEST_F(ApiTest, StartingAgainStopsThePreviousEntryAtItsLastHeartbeat) {
  std::string first = api->post("/time/start", {{"projectId", "p_web"}}).json_body["data"]["id"];
  std::string beat_at =
      api->post("/time/heartbeat", {{"timeEntryId", first}}).json_body["data"]["lastHeartbeatAt"];
  advance_clock(3'600'000);  // the stop was lost an hour ago
  Reply second = api->post("/time/start", {{"projectId", "p_legal"}, {"taskId", "t_legal_1"}});
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.json_body["data"]["stoppedEntryId"], first);

  json d = api->dump();
  int running = 0;
  for (const auto& e : d["timeEntries"]) {
    if (e["endTime"].is_null()) ++running;
    if (e["id"] == first) {
      EXPECT_EQ(e["endTime"], beat_at);
    }
  }
  EXPECT_EQ(running, 1);
  EXPECT_EQ(api->get("/time/active").json_body["data"]["id"], second.json_body["data"]["id"]);
}

TEST_F(ApiTest, ManualTimeStoresWholeSessionsAndRefusesBadOnes) {
  Reply ok = api->post("/time/manual", {{"projectId", "p_web"},
                                        {"taskId", "t_web_2"},
                                        {"startTime", "2026-03-01T09:00:00.000Z"},
                                        {"endTime", "2026-03-01T10:30:00.000Z"},
                                        {"notes", "Offline Work Session (Auto-Synced)"},
                                        {"isBillable", false}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  const json& e = ok.json_body["data"];
  EXPECT_FALSE(e["id"].get<std::string>().empty());
  EXPECT_EQ(e["durationSeconds"], 5400);
  EXPECT_EQ(e["isBillable"], false);
  EXPECT_EQ(e["startTime"], "2026-03-01T09:00:00.000Z");

  // A session stopped within its first second is still recorded.
  Reply zero = api->post("/time/manual", {{"startTime", "2026-03-01T11:00:00.000Z"},
                                          {"endTime", "2026-03-01T11:00:00.000Z"},
                                          {"notes", "x"}});
  EXPECT_EQ(zero.status, 200) << zero.body;
  EXPECT_EQ(zero.json_body["data"]["isBillable"], true);

  json good = {{"startTime", "2026-03-01T09:00:00.000Z"}, {"endTime", "2026-03-01T10:00:00.000Z"}};
  struct Case {
    const char* name;
    json patch;
    int status;
  };
  const Case cases[] = {
      {"end before start", {{"endTime", "2026-03-01T08:00:00.000Z"}}, 400},
      {"not a timestamp", {{"startTime", "yesterday"}}, 400},
      {"impossible date", {{"startTime", "2026-02-30T09:00:00.000Z"}}, 400},
      {"number timestamp", {{"startTime", 1700000000000}}, 400},
      {"missing end", {{"endTime", nullptr}}, 400},
      {"billable as text", {{"isBillable", "yes"}}, 400},
      {"notes as number", {{"notes", 5}}, 400},
      {"project of another org", {{"projectId", "p_beta"}}, 404},
      {"unknown project", {{"projectId", "nope"}}, 404},
      {"task of another project", {{"projectId", "p_web"}, {"taskId", "t_legal_1"}}, 400},
      {"project id as number", {{"projectId", 7}}, 400},
  };
  size_t before = api->dump()["timeEntries"].size();
  for (const auto& c : cases) {
    json body = good;
    body.merge_patch(c.patch);
    expect_error_reply(api->post("/time/manual", body), c.status, c.name);
  }
  EXPECT_EQ(api->dump()["timeEntries"].size(), before);
}

TEST_F(ApiTest, RecentEntriesHonourTheLimitNewestFirst) {
  for (int i = 0; i < 12; ++i) {
    char start[32], end[32];
    std::snprintf(start, sizeof start, "2026-04-%02dT09:00:00.000Z", i + 1);
    std::snprintf(end, sizeof end, "2026-04-%02dT09:10:00.000Z", i + 1);
    ASSERT_EQ(api->post("/time/manual",
                        {{"startTime", start}, {"endTime", end}, {"notes", std::to_string(i)}})
                  .status,
              200);
  }
  // A running entry is not a recent entry.
  api->post("/time/start", {{"notes", "running"}});
  for (auto [query, count] : std::vector<std::pair<std::string, size_t>>{
           {"?limit=10", 10}, {"?limit=3", 3}, {"", 10}, {"?limit=100", 12}}) {
    Reply r = api->get("/time/entries" + query);
    ASSERT_EQ(r.status, 200) << query;
    const json& list = r.json_body["data"]["entries"];
    ASSERT_EQ(list.size(), count) << query;
    EXPECT_EQ(list[0]["notes"], "11") << query;
    for (size_t i = 1; i < list.size(); ++i)
      EXPECT_GT(ms(list[i - 1]["endTime"]), ms(list[i]["endTime"])) << query;
  }
  for (const char* bad :
       {"?limit=0", "?limit=-1", "?limit=abc", "?limit=101", "?limit=5x", "?limit="})
    expect_error_reply(api->get(std::string("/time/entries") + bad), 400, bad);

  // Bob sees none of Alice's entries.
  Api bob(*server);
  bob.login("bob@example.test");
  EXPECT_TRUE(bob.get("/time/entries?limit=10").json_body["data"]["entries"].empty());
  EXPECT_TRUE(bob.get("/time/active").json_body["data"].is_null());
}

TEST_F(ApiTest, BadInputAnswersWithAJsonErrorAndStoresNothing) {
  std::string mine = api->post("/time/start", {{"projectId", "p_web"}}).json_body["data"]["id"];
  Api bob(*server);
  bob.login("bob@example.test");
  std::string bobs = bob.post("/time/start", {{"notes", "bob"}}).json_body["data"]["id"];

  auto with = [](json base, const json& patch) {
    base.merge_patch(patch);
    return base.dump();
  };
  json shot_ok = {{"storagePath", "data:image/jpeg;base64,/9j/4AAQ"},
                  {"activityScore", 1},
                  {"mouseEvents", 1},
                  {"keyboardEvents", 1},
                  {"isBlurred", false}};
  struct Case {
    const char* name;
    std::string method, path, body;
    int status;
  };
  const std::vector<Case> cases = {
      {"not JSON", "POST", "/time/start", "{notes:", 400},
      {"array body", "POST", "/time/start", "[1,2]", 400},
      {"empty body", "POST", "/time/heartbeat", "", 400},
      {"deeply nested", "POST", "/time/start", std::string(200, '[') + std::string(200, ']'), 400},
      {"notes as object", "POST", "/time/start", R"({"notes":{"a":1}})", 400},
      {"heartbeat without id", "POST", "/time/heartbeat", "{}", 400},
      {"heartbeat id as number", "POST", "/time/heartbeat", R"({"timeEntryId":12})", 400},
      {"heartbeat unknown entry", "POST", "/time/heartbeat", R"({"timeEntryId":"te_missing"})",
       404},
      {"heartbeat offline id", "POST", "/time/heartbeat",
       R"({"timeEntryId":"offline_session_1_abcde"})", 404},
      {"heartbeat other user's", "POST", "/time/heartbeat", json{{"timeEntryId", bobs}}.dump(),
       404},
      {"stop other user's", "POST", "/time/stop", json{{"timeEntryId", bobs}}.dump(), 404},
      {"activities other user's", "POST", "/activities",
       json{{"timeEntryId", bobs}, {"activities", json::array()}}.dump(), 404},
      {"screenshot other user's", "POST", "/screenshots", with(shot_ok, {{"timeEntryId", bobs}}),
       404},
      {"unknown endpoint", "GET", "/time/everything", "", 404},
      {"wrong method", "GET", "/time/start", "", 405},
      {"put", "PUT", "/time/stop", "{}", 405},
  };
  size_t entries_before = api->dump()["timeEntries"].size();
  for (const auto& c : cases) {
    httplib::Headers h{{"Authorization", "Bearer " + api->token}, {"x-organization-id", api->org}};
    expect_error_reply(api->request(c.method, "/api/v1" + c.path, c.body, h), c.status, c.name);
  }
  json d = api->dump();
  EXPECT_EQ(d["timeEntries"].size(), entries_before);
  EXPECT_TRUE(d["activities"].empty());
  EXPECT_TRUE(d["screenshots"].empty());
  EXPECT_EQ(d["heartbeats"][bobs], 0);
  EXPECT_EQ(api->get("/time/active").json_body["data"]["id"], mine);
  EXPECT_EQ(bob.get("/time/active").json_body["data"]["id"], bobs);
}

TEST(DevServerStartup, BasePathOptionMovesTheInterface) {
  StartOptions options;
  options.extra_args = {"--base-path", "/tenant/api/v1/"};
  auto server = ServerProcess::start(options);
  EXPECT_EQ(server->base_url(),
            "http://127.0.0.1:" + std::to_string(server->port()) + "/tenant/api/v1");
  Api api(*server);
  struct Case {
    std::string path;
    int status;
  };
  const Case cases[] = {{"/tenant/api/v1/projects", 401},
                        {"/api/v1/projects", 404},
                        {"/tenant/api/v1", 404},
                        {"/tenant/api/v1/auth/desktop-login", 200},
                        {"/auth/desktop-login", 200}};
  for (const auto& c : cases)
    EXPECT_EQ(api.request("GET", c.path, "", {}).status, c.status) << c.path;
  Reply login =
      api.request("POST", "/tenant/api/v1/auth/login",
                  json{{"email", "bob@example.test"}, {"password", kPassword}}.dump(), {});
  EXPECT_EQ(login.status, 200);
}
