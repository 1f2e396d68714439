// Fault switches, the admin interface and Idempotency-Key.
#include <gtest/gtest.h>
#include <algorithm>

#include "harness.hpp"

using namespace devserver_test;

namespace {

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = ServerProcess::start(with_faults());
    api = std::make_unique<Api>(*server);
    api->login("alice@example.test");
  }
  void arm(const json& fault) {
    Reply r = api->admin("POST", "/__admin/faults", fault);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  json manual(const std::string& notes) {
    return {{"startTime", "2026-05-01T08:00:00.000Z"},
            {"endTime", "2026-05-01T09:00:00.000Z"},
            {"notes", notes}};
  }
  size_t entries() { return api->dump()["timeEntries"].size(); }
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<Api> api;
};

}  // namespace

TEST(DevServerAdmin, AdminInterfaceNeedsTheFlagAndItsToken) {
  auto plain = ServerProcess::start();
  Api p(*plain);
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/__admin/dump"}, {"POST", "/__admin/faults"}, {"POST", "/__admin/dev-token"}})
    EXPECT_EQ(p.request(method, path, R"({"action":"close"})", {}).status, 404) << path;

  auto faulty = ServerProcess::start(with_faults());
  ASSERT_EQ(faulty->admin_token().size(), 64u);
  Api f(*faulty);
  for (const std::string& auth :
       {std::string(), std::string("Bearer wrong"), "Bearer " + faulty->admin_token() + "x",
        "Basic " + faulty->admin_token()}) {
    httplib::Headers h;
    if (!auth.empty()) h.emplace("Authorization", auth);
    Reply r = f.request("GET", "/__admin/dump", "", h);
    EXPECT_EQ(r.status, 401) << auth;
    EXPECT_EQ(r.body.find("timeEntries"), std::string::npos);
  }
  Reply dump = f.admin("GET", "/__admin/dump");
  ASSERT_EQ(dump.status, 200);
  for (const char* key : {"timeEntries", "activities", "screenshots", "heartbeats", "users"})
    EXPECT_TRUE(dump.json_body.contains(key)) << key;
  EXPECT_EQ(dump.body.find("scrypt$"), std::string::npos);  // no secrets
  EXPECT_EQ(dump.json_body["users"].size(), 3u);

  for (const json& bad :
       {json{{"action", "explode"}}, json{{"action", "delay"}},
        json{{"action", "status"}, {"count", 0}}, json{{"action", "status"}, {"status", 42}},
        json{{"action", "status"}, {"path", "time/start"}}})
    EXPECT_EQ(f.admin("POST", "/__admin/faults", bad).status, 400) << bad;
}

TEST_F(FaultTest, StatusFaultsHitOnlyMatchingRequestsForTheirCount) {
  arm({{"count", 2}, {"path", "/time/heartbeat"}, {"action", "status"}, {"status", 503}});
  std::string id = api->post("/time/start", {{"notes", "x"}}).json_body["data"]["id"];
  EXPECT_EQ(api->get("/projects").status, 200);
  for (int i = 0; i < 2; ++i) {
    Reply r = api->post("/time/heartbeat", {{"timeEntryId", id}});
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.json_body["success"], false);
  }
  EXPECT_EQ(api->post("/time/heartbeat", {{"timeEntryId", id}}).status, 200);
  EXPECT_EQ(api->dump()["heartbeats"][id], 1);  // failed ones stored nothing

  // Full paths match too, and a method filter leaves other methods alone.
  arm({{"count", 1},
       {"path", "/api/v1/time/active"},
       {"method", "post"},
       {"action", "status"},
       {"status", 500}});
  EXPECT_EQ(api->get("/time/active").status, 200);
  arm({{"count", 1},
       {"path", "/api/v1/time/active"},
       {"method", "GET"},
       {"action", "status"},
       {"status", 429}});
  EXPECT_EQ(api->get("/time/active").status, 429);
  EXPECT_EQ(api->get("/time/active").status, 200);

  // Without a path, the next requests of any kind fail; DELETE disarms what is left.
  arm({{"count", 5}, {"action", "status"}});
  EXPECT_EQ(api->get("/projects").status, 503);
  EXPECT_EQ(api->admin("DELETE", "/__admin/faults").status, 200);
  EXPECT_EQ(api->get("/projects").status, 200);
}

TEST_F(FaultTest, NonJsonCloseDelayAndDroppedReplies) {
  arm({{"count", 1}, {"path", "/time/stop"}, {"action", "non_json"}});
  Reply gateway = api->post("/time/stop", {{"notes", "x"}});
  EXPECT_EQ(gateway.status, 502);
  EXPECT_TRUE(gateway.json_body.is_discarded()) << gateway.body;
  EXPECT_NE(gateway.header("Content-Type").find("text/html"), std::string::npos);

  size_t before = entries();
  arm({{"count", 1}, {"path", "/time/manual"}, {"action", "close"}});
  Reply closed = api->post("/time/manual", manual("closed"));
  EXPECT_FALSE(closed.has_reply());
  EXPECT_EQ(entries(), before);  // closed before any work

  arm({{"count", 1}, {"path", "/time/manual"}, {"action", "drop_reply"}});
  Reply dropped = api->post("/time/manual", manual("dropped"));
  EXPECT_FALSE(dropped.has_reply());
  json d = api->dump();
  ASSERT_EQ(d["timeEntries"].size(), before + 1);  // committed although unanswered
  EXPECT_EQ(d["timeEntries"].back()["notes"], "dropped");

  arm({{"count", 1}, {"path", "/projects"}, {"action", "delay"}, {"delayMs", 50}});
  Reply slow = api->get("/projects");
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.json_body["data"].size(), 2u);
  EXPECT_TRUE(server->wait_for_log_line("/projects 200 fault=delay"));
}

TEST_F(FaultTest, OneLogLinePerRequest) {
  // The reader thread may lag behind the replies; wait for lines without a deadline of ours.
  auto lines_after = [&](size_t n) {
    std::vector<std::string> lines = server->log_lines();
    for (int i = 0; i < 4000 && lines.size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      lines = server->log_lines();
    }
    return lines;
  };
  size_t before = lines_after(1).size();  // the sign-in of SetUp
  ASSERT_EQ(before, 1u);
  api->get("/projects");
  api->post("/time/heartbeat", {{"timeEntryId", "te_missing"}});
  api->request("OPTIONS", "/api/v1/time/start", "", {{"Origin", "pendula-ui://main"}});
  std::vector<std::string> lines = lines_after(before + 3);
  ASSERT_EQ(lines.size(), before + 3);
  EXPECT_NE(lines[0].find("POST /api/v1/auth/login 200"), std::string::npos) << lines[0];
  // A line is written once its reply has gone out, so the client may already have sent
  // the next request: each request gets exactly one line, in any order.
  for (const char* expected : {"GET /api/v1/projects 200", "POST /api/v1/time/heartbeat 404",
                               "OPTIONS /api/v1/time/start 204"}) {
    auto hits = std::count_if(lines.begin() + before, lines.end(), [&](const std::string& l) {
      return l.find(expected) != std::string::npos;
    });
    EXPECT_EQ(hits, 1) << expected;
  }
  for (const auto& l : lines)
    EXPECT_EQ(l.find(api->token), std::string::npos);  // no secrets in the log
}

TEST_F(FaultTest, IdempotencyKeyReplaysTheFirstResultAndStoresNothingNew) {
  size_t before = entries();
  Reply first = api->post("/time/manual", manual("once"), {{"Idempotency-Key", "k-1"}});
  ASSERT_EQ(first.status, 200);
  Reply again = api->post("/time/manual", manual("once"), {{"Idempotency-Key", "k-1"}});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(again.header("Idempotency-Replayed"), "true");
  EXPECT_EQ(entries(), before + 1);

  Reply mismatch = api->post("/time/manual", manual("different"), {{"Idempotency-Key", "k-1"}});
  EXPECT_EQ(mismatch.status, 422);
  EXPECT_EQ(api->post("/time/manual", manual("once"), {{"Idempotency-Key", "k-2"}}).status, 200);
  EXPECT_EQ(entries(), before + 2);

  // Another user's identical key is a different request.
  Api bob(*server);
  bob.login("bob@example.test");
  Reply bobs = bob.post("/time/manual", manual("once"), {{"Idempotency-Key", "k-1"}});
  EXPECT_EQ(bobs.status, 200);
  EXPECT_NE(bobs.json_body["data"]["id"], first.json_body["data"]["id"]);

  // Sign-in is never replayed: each login is a new token, and no token is kept for replays.
  std::string login_body = json{{"email", "alice@example.test"}, {"password", kPassword}}.dump();
  Reply l1 =
      api->request("POST", "/api/v1/auth/login", login_body, {{"Idempotency-Key", "login-1"}});
  Reply l2 =
      api->request("POST", "/api/v1/auth/login", login_body, {{"Idempotency-Key", "login-1"}});
  ASSERT_EQ(l1.status, 200);
  ASSERT_EQ(l2.status, 200);
  EXPECT_NE(l1.json_body["data"]["token"], l2.json_body["data"]["token"]);

  // The lost-reply case: the retry with the same key learns the stored identifier.
  std::string id_before_drop;
  arm({{"count", 1}, {"path", "/time/manual"}, {"action", "drop_reply"}});
  EXPECT_FALSE(api->post("/time/manual", manual("lost"), {{"Idempotency-Key", "k-3"}}).has_reply());
  Reply retry = api->post("/time/manual", manual("lost"), {{"Idempotency-Key", "k-3"}});
  ASSERT_EQ(retry.status, 200);
  json d = api->dump();
  int lost = 0;
  for (const auto& e : d["timeEntries"])
    if (e["notes"] == "lost") {
      ++lost;
      EXPECT_EQ(e["id"], retry.json_body["data"]["id"]);
    }
  EXPECT_EQ(lost, 1);
}
