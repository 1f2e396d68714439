// Screenshots, activity batches, body limits and CORS.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>

#include "harness.hpp"
#include "util.hpp"

using namespace devserver_test;

namespace {

std::string base64(const std::string& bytes) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
  }
  if (bytes.size() - i == 1) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
  }
  return out;
}

// Bytes with a JPEG's start-of-image and APP0 markers, random inside, end-of-image at the end.
std::string jpeg_like(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string b(size, '\0');
  for (auto& c : b) c = static_cast<char>(rng() & 0xff);
  const unsigned char head[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00};
  for (size_t i = 0; i < sizeof head; ++i) b[i] = static_cast<char>(head[i]);
  b[size - 2] = static_cast<char>(0xFF);
  b[size - 1] = static_cast<char>(0xD9);
  return b;
}

std::string stored_image(const std::string& db_path, const std::string& id) {
  sqlite3* db = nullptr;
  std::string out;
  sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT image FROM screenshots WHERE id = ?", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(st) == SQLITE_ROW)
    out.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)),
               static_cast<size_t>(sqlite3_column_bytes(st, 0)));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = ServerProcess::start(with_faults());
    api = std::make_unique<Api>(*server);
    api->login("alice@example.test");
    entry = api->post("/time/start", {{"projectId", "p_legal"}}).json_body["data"]["id"];
  }
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<Api> api;
  std::string entry;
};

}  // namespace

TEST_F(UploadTest, ScreenshotsKeepTheJpegBytesAndTheirCounts) {
  struct Shot {
    size_t size;
    double score;
    int mouse, keys;
    bool blurred;
  };
  const Shot shots[] = {
      {4, 0, 0, 0, false}, {1001, 57.5, 12, 40, true}, {300000, 100, 3, 0, false}};
  std::vector<std::pair<std::string, std::string>> sent;  // id, bytes
  unsigned seed = 1;
  for (const auto& s : shots) {
    std::string bytes = jpeg_like(s.size, seed++);
    if (s.size == 4) bytes = std::string("\xFF\xD8\xFF\xD9", 4);
    Reply r = api->post("/screenshots", {{"timeEntryId", entry},
                                         {"storagePath", "data:image/jpeg;base64," + base64(bytes)},
                                         {"activityScore", s.score},
                                         {"mouseEvents", s.mouse},
                                         {"keyboardEvents", s.keys},
                                         {"isBlurred", s.blurred}});
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    EXPECT_EQ(r.json_body["data"]["byteLength"], s.size);
    EXPECT_EQ(r.json_body["data"].dump().find("base64"),
              std::string::npos);  // no echo of the image
    sent.emplace_back(r.json_body["data"]["id"], bytes);
  }
  json d = api->dump();
  ASSERT_EQ(d["screenshots"].size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const json& m = d["screenshots"][i];
    EXPECT_EQ(m["id"], sent[i].first);
    EXPECT_EQ(m["timeEntryId"], entry);
    EXPECT_EQ(m["byteLength"], shots[i].size);
    EXPECT_EQ(m["activityScore"], shots[i].score);
    EXPECT_EQ(m["mouseEvents"], shots[i].mouse);
    EXPECT_EQ(m["keyboardEvents"], shots[i].keys);
    EXPECT_EQ(m["isBlurred"], shots[i].blurred);
    EXPECT_EQ(m["sha256"], pendula::devserver::sha256_hex(sent[i].second));
    EXPECT_EQ(stored_image(server->db_path(), sent[i].first), sent[i].second);
  }

  // Screenshots of a stopped entry (the offline queue sends them late) are still taken.
  api->post("/time/stop", {{"timeEntryId", entry}});
  EXPECT_EQ(api->post("/screenshots",
                      {{"timeEntryId", entry},
                       {"storagePath", "data:image/jpeg;base64," + base64(jpeg_like(64, 9))}})
                .status,
            200);
}

TEST_F(UploadTest, ScreenshotsThatAreNotJpegDataUrlsAreRefused) {
  std::string jpeg = "data:image/jpeg;base64," + base64(jpeg_like(200, 3));
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'x');
  json good = {{"timeEntryId", entry}, {"storagePath", jpeg}, {"activityScore", 50},
               {"mouseEvents", 1},     {"keyboardEvents", 2}, {"isBlurred", false}};
  struct Case {
    const char* name;
    json patch;
    int status;
  };
  const Case cases[] = {
      {"a file path", {{"storagePath", "/tmp/shot.jpg"}}, 400},
      {"png data URL", {{"storagePath", "data:image/png;base64," + base64(png)}}, 400},
      {"png bytes labelled jpeg", {{"storagePath", "data:image/jpeg;base64," + base64(png)}}, 400},
      {"not base64", {{"storagePath", "data:image/jpeg;base64,/9j/4A*A"}}, 400},
      {"base64 with bad length", {{"storagePath", "data:image/jpeg;base64,/9j/4AA"}}, 400},
      {"empty image", {{"storagePath", "data:image/jpeg;base64,"}}, 400},
      {"storage path missing", {{"storagePath", nullptr}}, 400},
      {"storage path as number", {{"storagePath", 5}}, 400},
      {"no entry", {{"timeEntryId", nullptr}}, 400},
      {"unknown entry", {{"timeEntryId", "te_nope"}}, 404},
      {"offline entry", {{"timeEntryId", "offline_session_1700000000000_abcde"}}, 404},
      {"score above 100", {{"activityScore", 150}}, 400},
      {"score as text", {{"activityScore", "50"}}, 400},
      {"negative mouse count", {{"mouseEvents", -1}}, 400},
      {"fractional key count", {{"keyboardEvents", 1.5}}, 400},
      {"blur flag as text", {{"isBlurred", "yes"}}, 400},
  };
  for (const auto& c : cases) {
    json body = good;
    body.merge_patch(c.patch);
    Reply r = api->post("/screenshots", body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.json_body.value("success", true), false) << c.name;
    EXPECT_FALSE(r.json_body.value("message", "").empty()) << c.name;
  }
  EXPECT_TRUE(api->dump()["screenshots"].empty());
  EXPECT_EQ(api->post("/screenshots", good).status, 200);
}

TEST_F(UploadTest, ActivityBatchesAreStoredWholeOrNotAtAll) {
  json batch = json::array({{{"appName", "Code"},
                             {"windowTitle", "main.cpp"},
                             {"durationSeconds", 5},
                             {"category", "PRODUCTIVE"}},
                            {{"appName", "Firefox"},
                             {"windowTitle", "YouTube"},
                             {"durationSeconds", 5},
                             {"category", "UNPRODUCTIVE"}}});
  Reply ok = api->post("/activities", {{"timeEntryId", entry}, {"activities", batch}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json_body["data"]["count"], 2);
  json d = api->dump();
  ASSERT_EQ(d["activities"].size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(d["activities"][i]["timeEntryId"], entry);
    for (const char* key : {"appName", "windowTitle", "category"})
      EXPECT_EQ(d["activities"][i][key], batch[i][key]) << key;
    EXPECT_EQ(d["activities"][i]["durationSeconds"], 5);
  }

  json good = batch[0];
  struct Case {
    const char* name;
    json patch;
  };
  const Case cases[] = {
      {"unknown category", {{"category", "FUN"}}},
      {"lower-case category", {{"category", "neutral"}}},
      {"title as number", {{"windowTitle", 3}}},
      {"missing app name", {{"appName", nullptr}}},
      {"duration as text", {{"durationSeconds", "5"}}},
      {"negative duration", {{"durationSeconds", -5}}},
  };
  for (const auto& c : cases) {
    json bad = good;
    bad.merge_patch(c.patch);
    // The good record before the bad one must not be stored either.
    Reply r = api->post("/activities",
                        {{"timeEntryId", entry}, {"activities", json::array({good, bad})}});
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    EXPECT_NE(r.json_body.value("message", "").find("activities[1]"), std::string::npos) << c.name;
  }
  EXPECT_EQ(api->post("/activities", {{"timeEntryId", entry}, {"activities", "none"}}).status, 400);
  EXPECT_EQ(api->post("/activities", {{"timeEntryId", "te_missing"}, {"activities", batch}}).status,
            404);
  EXPECT_EQ(api->dump()["activities"].size(), 2u);
}

TEST(DevServerLimits, BodiesOverTheLimitGet413AndTheServerCarriesOn) {
  auto server = ServerProcess::start([] {
    auto o = with_faults();
    o.max_body = 64 * 1024;
    return o;
  }());
  Api api(*server);
  api.login("alice@example.test");
  std::string entry = api.post("/time/start", {{"notes", "x"}}).json_body["data"]["id"];
  std::string big = "data:image/jpeg;base64," + base64(jpeg_like(80 * 1024, 5));
  Reply r = api.post("/screenshots", {{"timeEntryId", entry}, {"storagePath", big}},
                     {{"Origin", "pendula-ui://main"}});
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.json_body.value("success", true), false) << r.body;
  EXPECT_FALSE(r.json_body.value("message", "").empty());
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "pendula-ui://main");

  std::string small = "data:image/jpeg;base64," + base64(jpeg_like(20 * 1024, 6));
  EXPECT_EQ(api.post("/screenshots", {{"timeEntryId", entry}, {"storagePath", small}}).status, 200);
  json d = api.dump();
  ASSERT_EQ(d["screenshots"].size(), 1u);
  EXPECT_EQ(d["screenshots"][0]["byteLength"], 20 * 1024);
}

TEST(DevServerCors, AllowedOriginsAreEchoedAndOthersAreNot) {
  auto server = ServerProcess::start();
  Api api(*server);
  struct Case {
    std::string origin;
    bool allowed;
  };
  const Case cases[] = {
      {"pendula-ui://main", true},       {"http://127.0.0.1:5173", true},
      {"http://localhost:8080", true},   {"http://localhost", true},
      {"http://example.com", false},     {"http://127.0.0.1.evil.example", false},
      {"https://localhost:8080", false}, {"http://localhost:80a", false},
      {"pendula-ui://main.evil", false}, {"null", false},
  };
  for (const auto& c : cases) {
    Reply pre = api.request(
        "OPTIONS", "/api/v1/time/start", "",
        {{"Origin", c.origin},
         {"Access-Control-Request-Method", "POST"},
         {"Access-Control-Request-Headers", "content-type,authorization,x-organization-id"}});
    if (c.allowed) {
      EXPECT_EQ(pre.status, 204) << c.origin;
      EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), c.origin);
      std::string allowed =
          pendula::devserver::to_lower_ascii(pre.header("Access-Control-Allow-Headers"));
      for (const char* h : {"content-type", "authorization", "x-organization-id"})
        EXPECT_NE(allowed.find(h), std::string::npos) << c.origin << " " << h;
      EXPECT_NE(pre.header("Access-Control-Allow-Methods").find("POST"), std::string::npos);
    } else {
      EXPECT_EQ(pre.status, 403) << c.origin;
      EXPECT_TRUE(pre.header("Access-Control-Allow-Origin").empty()) << c.origin;
    }
    // Ordinary replies, success or error, carry the header too.
    Reply unauth = api.request("GET", "/api/v1/projects", "", {{"Origin", c.origin}});
    EXPECT_EQ(unauth.status, 401);
    EXPECT_EQ(unauth.header("Access-Control-Allow-Origin"), c.allowed ? c.origin : "") << c.origin;
    Reply login = api.request("POST", "/api/v1/auth/login",
                              json{{"email", "alice@example.test"}, {"password", kPassword}}.dump(),
                              {{"Origin", c.origin}});
    EXPECT_EQ(login.status, 200);
    EXPECT_EQ(login.header("Access-Control-Allow-Origin"), c.allowed ? c.origin : "") << c.origin;
  }
}

TEST_F(UploadTest, OfflineQueueFlushLinksBatchesAndScreenshotsToTheManualSession) {
  // What a flush sends for one queued session with one batch and one screenshot.
  Reply session = api->post("/time/manual", {{"projectId", "p_web"},
                                             {"taskId", "t_web_1"},
                                             {"startTime", "2026-07-01T09:00:00.000Z"},
                                             {"endTime", "2026-07-01T09:25:00.000Z"},
                                             {"notes", "Work Session Completed"},
                                             {"isBillable", true}});
  ASSERT_EQ(session.status, 200) << session.body;
  std::string id = session.json_body["data"]["id"];
  Reply batch =
      api->post("/activities", {{"timeEntryId", id},
                                {"activities", json::array({{{"appName", "Terminal"},
                                                             {"windowTitle", "make"},
                                                             {"durationSeconds", 5},
                                                             {"category", "PRODUCTIVE"}}})}});
  ASSERT_EQ(batch.status, 200) << batch.body;
  std::string image = jpeg_like(512, 11);
  Reply shot =
      api->post("/screenshots", {{"timeEntryId", id},
                                 {"storagePath", "data:image/jpeg;base64," + base64(image)},
                                 {"activityScore", 42},
                                 {"mouseEvents", 7},
                                 {"keyboardEvents", 9},
                                 {"isBlurred", true}});
  ASSERT_EQ(shot.status, 200) << shot.body;

  json d = api->dump();
  const json* stored = nullptr;
  for (const auto& e : d["timeEntries"])
    if (e["id"] == id) stored = &e;
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ((*stored)["source"], "manual");
  EXPECT_EQ((*stored)["durationSeconds"], 1500);
  EXPECT_EQ((*stored)["projectId"], "p_web");
  EXPECT_EQ((*stored)["taskId"], "t_web_1");
  ASSERT_EQ(d["activities"].size(), 1u);
  EXPECT_EQ(d["activities"][0]["timeEntryId"], id);
  ASSERT_EQ(d["screenshots"].size(), 1u);
  EXPECT_EQ(d["screenshots"][0]["timeEntryId"], id);
  EXPECT_EQ(d["screenshots"][0]["isBlurred"], true);
  EXPECT_EQ(stored_image(server->db_path(), d["screenshots"][0]["id"]), image);

  // The session shows among the recent entries, and the running one is untouched.
  json recent = api->get("/time/entries?limit=10").json_body["data"]["entries"];
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0]["id"], id);
  EXPECT_EQ(api->get("/time/active").json_body["data"]["id"], entry);
}
