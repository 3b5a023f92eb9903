/*
 * Checks the text forms the range client produces for logs and for the Range header, and that the
 * TLS verifier loads the bundled root certificates.
 */
#include <gtest/gtest.h>

#include "http/bundled_roots.hpp"
#include "patcher-download/http/range_client.hpp"
#include "http/tls_verifier.hpp"

namespace patcher_download {
namespace {

TEST(RangeClient, LogUrlDropsQueryFragmentAndCredentials) {
  struct Case { const char* url; const char* shown; };
  // The host is lowercased when the URL parses; text that is not a URL is still cut at the first
  // "?" or "#".
  for (const auto& c : {Case{"https://CDN.example/b/1.bundle?sig=abc#frag", "https://cdn.example/b/1.bundle"},
                        Case{"https://user:pw@cdn.example/x", "https://cdn.example/x"},
                        Case{"not a url?secret", "not a url"}, Case{"#x", ""}}) {
    EXPECT_EQ(HttpRangeClient::log_url(c.url), c.shown) << c.url;
  }
}

TEST(RangeClient, RangeHeaderValue) {
  EXPECT_EQ(HttpRangeClient::range_header_value({}), std::nullopt);
  EXPECT_EQ(HttpRangeClient::range_header_value({{0, 0}}), "bytes=0-0");
  EXPECT_EQ(HttpRangeClient::range_header_value({{0, 99}, {200, 299}}), "bytes=0-99,200-299");
}

TEST(RangeClient, HeaderSummary) {
  EXPECT_EQ(HttpRangeClient::summarize_response_headers({{"date", "x"}}), "none");
  // The order of the output does not follow the order of the input, and a header such as date is
  // left out.
  EXPECT_EQ(HttpRangeClient::summarize_response_headers({{"server", "s"}, {"content-type", "t"}, {"x-cache", "HIT"}}),
            "content-type=t; server=s; x-cache=HIT");
}

TEST(BundledRoots, TableIsGeneratedAndEveryRootLoads) {
  // Without this lower bound an empty table would pass the comparison below as 0 equal to 0.
  ASSERT_GT(http_client::kBundledRootCount, 100u);
  auto verifier = http_client::TlsVerifier::create(std::nullopt);
  ASSERT_TRUE(verifier);
  EXPECT_EQ((*verifier)->bundled_root_count(), http_client::kBundledRootCount);
}

}  // namespace
}  // namespace patcher_download
