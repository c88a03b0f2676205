#include <gtest/gtest.h>

#include "http/http.h"
#include "http/takeover.h"

namespace polanvik::http {
namespace {

TEST(CleanPathTest, Table) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/", "/"},           {"", "/"},          {"/api/status", "/api/status"}, {"//api//status", "/api/status"},
      {"/a/./b", "/a/b"},   {"/a/../b", "/b"},  {"/../..", "/"},                {"/a/b/", "/a/b/"},
      {"/a/./", "/a/"},     {"/a/b/..", "/a"},  {"/.", "/"},                    {"/ws/", "/ws/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(RequestTest, QueryAndHeaders) {
  Request r;
  r.rawQuery = "code=012345&force=true&name=a%20b+c&bad=%zz&empty";
  r.headers = {{"Content-Type", "application/json"}, {"X-A", "1"}};
  EXPECT_EQ(r.Query("code"), "012345");
  EXPECT_EQ(r.Query("force"), "true");
  EXPECT_EQ(r.Query("name"), "a b c");
  EXPECT_EQ(r.Query("bad"), "%zz");
  EXPECT_EQ(r.Query("empty"), "");
  EXPECT_EQ(r.Query("missing"), "");
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.Header("x-b"), "");
}

TEST(RouterTest, ExactPathsInOrder) {
  Router mux;
  mux.Handle("/", [](const Request&, Reply) {});
  mux.HandleTakeover("/ws", [](std::unique_ptr<Takeover>) {});
  mux.Handle("/api/status", [](const Request&, Reply) {});
  EXPECT_EQ(mux.Paths(), (std::vector<std::string>{"/", "/ws", "/api/status"}));
  ASSERT_NE(mux.Find("/ws"), nullptr);
  EXPECT_TRUE(mux.Find("/ws")->takeover);
  EXPECT_EQ(mux.Find("/api/status/"), nullptr);
  EXPECT_EQ(mux.Find("/index.html"), nullptr);
}

}  // namespace
}  // namespace polanvik::http
