// The stand-in collaboration server starts for a test, answers its control
// API and stops again.
#include <gtest/gtest.h>

#include "support/collab_server.h"

using desktop::test::CollabServer;

// The account's id owns the org, and both ids go into the project, so the calls must keep this
// order.
TEST(CollabServer, StartsSeedsAndStops) {
  CollabServer server;
  EXPECT_EQ(server.url().rfind("http://127.0.0.1:", 0), 0u);
  const auto account = server.control("POST", "/accounts", {{"email", "a@example.test"}});
  EXPECT_FALSE(account.at("token").get<std::string>().empty());
  const auto org = server.control("POST", "/orgs", {{"name", "T"}, {"ownerId", account["user"]["id"]}});
  const auto project = server.control("POST", "/projects", {{"organizationId", org["org"]["id"]}, {"ownerUserId", account["user"]["id"]}, {"title", "P"}, {"files", {{{"path", "a.txt"}, {"content", "x"}}}}});
  EXPECT_EQ(project["files"][0]["revision"], 1);
  // The same exception type stands for a request the running server refuses and, after stop, for a
  // server that no longer answers.
  EXPECT_THROW(server.control("GET", "/nothing"), std::runtime_error);
  server.stop();
  EXPECT_THROW(server.control("GET", "/log"), std::runtime_error);
}
