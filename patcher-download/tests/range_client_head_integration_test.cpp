// A HEAD request through the range client: the status and the exact length
// a server announces, no body, and nothing counted as a GET.
#include <gtest/gtest.h>

#include "http/transport.hpp"
#include "patcher-download/http/range_client.hpp"
#include "testing/content_services/content_services.hpp"
#include "testing/support/temp_dir.hpp"

namespace {

// The file lies under bundles/ in the root but is requested without that directory, behind a first
// path element that selects the server's behaviour. Each case uses its own path, so the hit
// counters below start from zero for it.
TEST(RangeClientHead, AnnouncesTheLengthWithoutABody) {
  testing_support::TempDir dir("orv-range-head");
  testing_support::write_file(dir / "root" / "bundles" / "f.bin", std::string(12345, 'x'));
  content_services::FaultServer server(dir / "root", dir / "fault");
  patcher_download::HttpRangeClient client(http_client::HttpTransport::create({}), {});
  struct Case {
    std::string path;
    std::uint16_t status;
    std::optional<std::uint64_t> length;
  };
  // An unannounced length comes back as nullopt, distinct from an announced 0. A 404 is an
  // ordinary response here, not an error.
  const Case cases[] = {
      {"/ok/f.bin", 200, 12345},
      {"/no-length/f.bin", 200, std::nullopt},
      {"/ok/missing.bin", 404, 0},
  };
  for (const auto& c : cases) {
    patcher_download::HttpRangeRequest request;
    request.url = server.url(c.path);
    request.method = "HEAD";
    auto response = client.send_range_request(std::move(request), {});
    ASSERT_TRUE(response) << c.path;
    EXPECT_EQ(response->status, c.status) << c.path;
    EXPECT_EQ(response->content_length, c.length) << c.path;
    ASSERT_TRUE(response->body);
    // Pending means nothing has arrived yet, so the loop asks again; the first other item must be
    // End, which proves that no data came.
    auto item = response->body->next(std::chrono::seconds(10));
    while (item.kind == http_client::BodyItem::Kind::Pending) item = response->body->next(std::chrono::seconds(10));
    EXPECT_EQ(item.kind, http_client::BodyItem::Kind::End) << c.path;
    EXPECT_EQ(server.head_hits(c.path), 1);
    EXPECT_EQ(server.hits(c.path), 0);
  }
}

}  // namespace
