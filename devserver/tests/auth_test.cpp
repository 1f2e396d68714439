// Sign-in, tokens, organisation checks, the browser sign-in flow and legal acceptance.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "harness.hpp"
#include "util.hpp"

using namespace devserver_test;

namespace {

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = ServerProcess::start(with_faults());
    api = std::make_unique<Api>(*server);
  }
  Reply oauth(const json& body) const {
    return api->request("POST", "/api/v1/auth/oauth", body.dump(), {});
  }
  std::string dev_token(const json& body) const {
    Reply r = api->admin("POST", "/__admin/dev-token", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json_body.value("accessToken", "");
  }
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<Api> api;
};

// Reads one column of every row straight from the database file.
std::vector<std::string> column(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto p = sqlite3_column_text(st, 0);
      out.emplace_back(p ? reinterpret_cast<const char*>(p) : "");
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

}  // namespace

TEST_F(AuthTest, BearerTokenAndOrganisationAreChecked) {
  Api alice(*server);
  std::string token = alice.login("alice@example.test")["token"];
  Api carol(*server);
  carol.login("carol@example.test");
  std::string carol_token = carol.token;
  struct Case {
    const char* name;
    std::optional<std::string> authorization, org;
    int status;
  };
  const Case cases[] = {
      {"no token", std::nullopt, "org_a", 401},
      {"empty bearer", "Bearer ", "org_a", 401},
      {"unknown token", "Bearer " + std::string(64, 'a'), "org_a", 401},
      {"basic scheme", "Basic " + token, "org_a", 401},
      {"token with an extra character", "Bearer " + token + "0", "org_a", 401},
      {"organisation of someone else", "Bearer " + token, "org_b", 403},
      {"unknown organisation", "Bearer " + token, "org_zzz", 403},
      {"own organisation", "Bearer " + token, "org_a", 200},
      {"no organisation header", "Bearer " + token, std::nullopt, 200},
      {"lower-case scheme", "bearer " + token, "org_a", 200},
      {"member of both, second org", "Bearer " + carol_token, "org_b", 200},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/api/v1/projects", "/api/v1/time/active"}) {
      httplib::Headers h;
      if (c.authorization) h.emplace("Authorization", *c.authorization);
      if (c.org) h.emplace("x-organization-id", *c.org);
      Reply r = api->request("GET", path, "", h);
      EXPECT_EQ(r.status, c.status) << c.name << " " << path << ": " << r.body;
      if (c.status != 200) {
        EXPECT_EQ(r.json_body.value("success", true), false) << c.name;
        EXPECT_FALSE(r.json_body.value("message", "").empty()) << c.name;
      }
    }
  }
  // The organisation header picks the organisation's projects.
  carol.org = "org_b";
  json beta = carol.get("/projects").json_body["data"];
  ASSERT_EQ(beta.size(), 1u);
  EXPECT_EQ(beta[0]["id"], "p_beta");
  carol.org = "org_a";
  EXPECT_EQ(carol.get("/projects").json_body["data"].size(), 2u);
}

TEST_F(AuthTest, LoginIssuesFreshTokensAndKeepsNoSecretsInTheClear) {
  Reply bad_pw =
      api->request("POST", "/api/v1/auth/login",
                   json{{"email", "alice@example.test"}, {"password", "wrong"}}.dump(), {});
  Reply no_user =
      api->request("POST", "/api/v1/auth/login",
                   json{{"email", "nobody@example.test"}, {"password", kPassword}}.dump(), {});
  EXPECT_EQ(bad_pw.status, 401);
  EXPECT_EQ(no_user.status, 401);
  EXPECT_EQ(bad_pw.json_body["message"], no_user.json_body["message"]);
  for (const char* body :
       {"{}", R"({"email":"alice@example.test"})", R"({"email":1,"password":"x"})", "nope"})
    EXPECT_EQ(api->request("POST", "/api/v1/auth/login", body, {}).status, 400) << body;

  Api a1(*server), a2(*server);
  json first = a1.login("ALICE@example.test");
  json second = a2.login("alice@example.test");
  EXPECT_NE(first["token"], second["token"]);
  EXPECT_EQ(first["token"].get<std::string>().size(), 64u);
  EXPECT_EQ(first["user"]["email"], "alice@example.test");
  EXPECT_EQ(first["user"]["fullName"], "Alice Able");
  EXPECT_FALSE(first["user"].contains("termsAcceptedAt"));
  EXPECT_EQ(first["activeOrganization"]["id"], "org_a");
  EXPECT_EQ(a1.get("/projects").status, 200);
  EXPECT_EQ(a2.get("/projects").status, 200);

  auto hashes = column(server->db_path(), "SELECT token_hash FROM sessions");
  ASSERT_EQ(hashes.size(), 2u);
  for (const auto& t : {first["token"].get<std::string>(), second["token"].get<std::string>()}) {
    EXPECT_EQ(std::count(hashes.begin(), hashes.end(), t), 0);
    EXPECT_EQ(std::count(hashes.begin(), hashes.end(), pendula::devserver::sha256_hex(t)), 1);
  }
  for (const auto& h : column(server->db_path(), "SELECT password_hash FROM users")) {
    EXPECT_EQ(h.rfind("scrypt$", 0), 0u);
    EXPECT_EQ(h.find(kPassword), std::string::npos);
  }
}

TEST_F(AuthTest, FirstTimeBrowserSignInAsksForTheTermsThenCreatesTheWorkspace) {
  std::string token = dev_token({{"email", "New.Person@example.test"}, {"fullName", "New Person"}});
  ASSERT_EQ(token.size(), 64u);

  for (const json& body :
       {json{{"accessToken", token}}, json{{"accessToken", token}, {"acceptedTerms", false}}}) {
    Reply legal = oauth(body);
    EXPECT_EQ(legal.status, 400) << legal.body;
    EXPECT_EQ(legal.json_body["success"], false);
    EXPECT_EQ(legal.json_body["details"]["needsTerms"], true);
    EXPECT_EQ(legal.json_body["details"]["email"], "new.person@example.test");
    EXPECT_EQ(legal.json_body["details"]["fullName"], "New Person");
    EXPECT_FALSE(legal.json_body["message"].get<std::string>().empty());
  }
  EXPECT_EQ(api->dump()["users"].size(), 3u);  // nothing created yet

  Reply done = oauth({{"accessToken", token}, {"acceptedTerms", true}});
  ASSERT_EQ(done.status, 200) << done.body;
  const json& data = done.json_body["data"];
  EXPECT_EQ(data["user"]["email"], "new.person@example.test");
  EXPECT_EQ(data["user"]["termsVersion"], "2026.8");
  EXPECT_TRUE(pendula::devserver::parse_iso(data["user"]["termsAcceptedAt"].get<std::string>()));
  EXPECT_TRUE(pendula::devserver::parse_iso(data["user"]["privacyAcceptedAt"].get<std::string>()));
  std::string org = data["activeOrganization"]["id"];
  EXPECT_NE(org, "org_a");

  Api fresh(*server);
  fresh.token = data["token"];
  fresh.org = org;
  Reply projects = fresh.get("/projects");
  ASSERT_EQ(projects.status, 200);
  ASSERT_FALSE(projects.json_body["data"].empty());
  EXPECT_EQ(fresh.post("/time/start", {{"projectId", projects.json_body["data"][0]["id"]}}).status,
            200);
  fresh.org = "org_a";
  EXPECT_EQ(fresh.get("/projects").status, 403);

  // The token was for one use.
  EXPECT_EQ(oauth({{"accessToken", token}, {"acceptedTerms", true}}).status, 401);
  EXPECT_EQ(api->dump()["users"].size(), 4u);
}

TEST_F(AuthTest, BrowserSignInOfAnExistingUserSignsInAndRejectsBadTokens) {
  std::string token = dev_token({{"email", "alice@example.test"}});
  Reply r = oauth({{"accessToken", token}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body["data"]["user"]["email"], "alice@example.test");
  EXPECT_EQ(r.json_body["data"]["activeOrganization"]["id"], "org_a");
  EXPECT_FALSE(r.json_body["data"]["user"].contains("termsAcceptedAt"));

  for (const json& body :
       {json{{"accessToken", token}}, json{{"accessToken", std::string(64, 'f')}},
        json{{"accessToken", "short"}}}) {
    Reply bad = oauth(body);
    EXPECT_EQ(bad.status, 401) << body;
    EXPECT_FALSE(bad.json_body.contains("details")) << body;
  }
  EXPECT_EQ(oauth(json::object()).status, 400);
  EXPECT_EQ(oauth({{"accessToken", dev_token({{"email", "alice@example.test"}})},
                   {"acceptedTerms", "yes"}})
                .status,
            400);
}

TEST_F(AuthTest, AcceptTermsRecordsTheCurrentVersion) {
  Api alice(*server);
  EXPECT_FALSE(alice.login("alice@example.test")["user"].contains("termsVersion"));
  EXPECT_EQ(alice.post("/auth/accept-terms", {{"termsVersion", "2025.1"}}).status, 400);
  EXPECT_EQ(alice.post("/auth/accept-terms", {{"termsVersion", 2026.8}}).status, 400);
  Api anonymous(*server);
  EXPECT_EQ(anonymous.post("/auth/accept-terms", {{"termsVersion", "2026.8"}}).status, 401);

  Reply r = alice.post("/auth/accept-terms", {{"termsVersion", "2026.8"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body["data"]["termsVersion"], "2026.8");
  EXPECT_TRUE(
      pendula::devserver::parse_iso(r.json_body["data"]["termsAcceptedAt"].get<std::string>()));
  EXPECT_TRUE(
      pendula::devserver::parse_iso(r.json_body["data"]["privacyAcceptedAt"].get<std::string>()));

  json again = Api(*server).login("alice@example.test");
  EXPECT_EQ(again["user"]["termsVersion"], "2026.8");
  EXPECT_EQ(again["user"]["termsAcceptedAt"], r.json_body["data"]["termsAcceptedAt"]);
  // A seeded acceptance is reported as seeded.
  EXPECT_EQ(Api(*server).login("carol@example.test")["user"]["termsAcceptedAt"],
            "2026-01-02T03:04:05.000Z");
}

TEST_F(AuthTest, DesktopLoginPageRedirectsToTheAppWithAOneTimeToken) {
  std::string origin = "http://127.0.0.1:" + std::to_string(server->port());
  auto submit = [&](const std::string& form, const std::string& from) {
    httplib::Client cli("127.0.0.1", server->port());
    httplib::Headers h;
    if (!from.empty()) h.emplace("Origin", from);
    auto res = cli.Post("/auth/desktop-login", h, form, "application/x-www-form-urlencoded");
    Reply r;
    if (res) {
      r.status = res->status;
      r.body = res->body;
      r.headers = res->headers;
    }
    return r;
  };
  for (const char* path : {"/auth/desktop-login", "/api/v1/auth/desktop-login"}) {
    Reply page = api->request("GET", path, "", {});
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_NE(page.body.find("<form method=\"post\""), std::string::npos) << path;
    EXPECT_NE(page.header("Content-Type").find("text/html"), std::string::npos) << path;
  }

  const std::string prefix = "pendula://auth/callback#access_token=";
  Reply ok = submit("email=alice%40example.test&password=correct+horse+42&action=continue", origin);
  ASSERT_EQ(ok.status, 303) << ok.body;
  std::string location = ok.header("Location");
  ASSERT_EQ(location.rfind(prefix, 0), 0u) << location;
  std::string token = location.substr(prefix.size());
  Reply signed_in = oauth({{"accessToken", token}});
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  EXPECT_EQ(signed_in.json_body["data"]["user"]["email"], "alice@example.test");

  struct Case {
    const char* name;
    std::string form, origin;
    int status;
  };
  const Case refused[] = {
      {"wrong password", "email=alice%40example.test&password=nope", origin, 401},
      {"other site", "email=alice%40example.test&password=correct+horse+42", "http://evil.example",
       403},
      {"no e-mail", "password=correct+horse+42", origin, 400},
      {"new account without a name", "email=zed%40example.test&password=longenough", origin, 400},
      {"new account with a short password", "email=zed%40example.test&fullName=Zed&password=short",
       origin, 400},
  };
  for (const auto& c : refused) {
    Reply r = submit(c.form, c.origin);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_TRUE(r.header("Location").empty()) << c.name;
  }
  Reply cancel = submit("action=cancel", origin);
  EXPECT_EQ(cancel.status, 303);
  EXPECT_EQ(cancel.header("Location").rfind("pendula://auth/callback#error=access_denied", 0), 0u);

  // A new e-mail goes through the legal request and then owns an account with that password.
  Reply fresh = submit(
      "email=zed%40example.test&fullName=Zed+%3Cb%3EZ%3C%2Fb%3E&password=longenough", origin);
  ASSERT_EQ(fresh.status, 303) << fresh.body;
  std::string new_token = fresh.header("Location").substr(prefix.size());
  Reply legal = oauth({{"accessToken", new_token}});
  EXPECT_EQ(legal.status, 400);
  EXPECT_EQ(legal.json_body["details"]["fullName"], "Zed <b>Z</b>");
  ASSERT_EQ(oauth({{"accessToken", new_token}, {"acceptedTerms", true}}).status, 200);
  EXPECT_EQ(Api(*server).login("zed@example.test", "longenough")["user"]["fullName"],
            "Zed <b>Z</b>");

  // What the page echoes back is escaped.
  Reply echoed = submit("email=%22%3E%3Cscript%3E%40x&password=pw", origin);
  EXPECT_EQ(echoed.body.find("<script>"), std::string::npos);
}

TEST_F(AuthTest, SignInLinksAndSessionsExpire) {
  std::string link_token = dev_token({{"email", "alice@example.test"}});
  Api alice(*server);
  alice.login("alice@example.test");
  ASSERT_EQ(alice.get("/projects").status, 200);

  ASSERT_EQ(api->admin("POST", "/__admin/clock", {{"advanceMs", 11 * 60 * 1000}}).status, 200);
  EXPECT_EQ(oauth({{"accessToken", link_token}}).status, 401);  // ten minutes for a link
  EXPECT_EQ(alice.get("/projects").status, 200);

  ASSERT_EQ(api->admin("POST", "/__admin/clock", {{"advanceMs", 31LL * 24 * 3600 * 1000}}).status,
            200);
  Reply expired = alice.get("/projects");
  EXPECT_EQ(expired.status, 401);  // thirty days for a session
  EXPECT_FALSE(expired.json_body.value("message", "").empty());
}

TEST_F(AuthTest, DatabaseFileIsPrivateToItsOwner) {
  struct stat st {};
  ASSERT_EQ(stat(server->db_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
