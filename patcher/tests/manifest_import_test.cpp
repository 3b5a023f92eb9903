/*
 * Checks the parts of the import that need no server. Hand-built errors go straight to
 * is_retryable, which decides whether another attempt is worth making, and the URL of a manifest
 * is compared as text. The last test runs import_sources on input it must refuse and makes sure
 * that no request was counted.
 */
#include <gtest/gtest.h>

#include <functional>

#include "patcher/patch/release/manifest_importer/importer.hpp"

// The file's names and its using-directive stay in a namespace of their own:
// in a unity batch a directive at file scope would reach the files after it.
namespace manifest_import_test {
namespace {

using namespace ::patcher::patch;

PatcherError status(std::uint16_t code) {
  return PatcherError::Download{PatchDownloadError{download_failure::HttpStatus{code, "u"}}};
}

TEST(ManifestImportTest, RetryableFailures) {
  struct Case {
    const char* name;
    std::function<PatcherError()> make;
    bool retryable;
  };
  // Of the status codes here, 500 and 503 are retried, and below 500 only 429 is. The wrapped 503
  // must give the same answer as the bare one, so the check has to look beneath added context.
  const std::vector<Case> cases = {
      {"503", [] { return status(503); }, true},
      {"500", [] { return status(500); }, true},
      {"429", [] { return status(429); }, true},
      {"404", [] { return status(404); }, false},
      {"499", [] { return status(499); }, false},
      {"request failed",
       [] { return PatcherError(PatcherError::Download{PatchDownloadError{download_failure::HttpRequest{"refused"}}}); },
       true},
      {"body read", [] { return PatcherError(PatcherError::Download{PatchDownloadError{download_failure::HttpBodyRead{"x"}}}); },
       true},
      {"http client", [] { return PatcherError(PatcherError::Http{HttpClientError{"x"}}); }, true},
      {"wrapped 503", [] { return PatcherError::with_context("Error downloading manifest", status(503)); }, true},
      {"invalid data", [] { return PatcherError::invalid_data("bad id"); }, false},
      {"cancelled", [] { return PatcherError::cancelled(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(manifest_importer::is_retryable(c.make()), c.retryable);
  }
}

TEST(ManifestImportTest, ManifestUrlUsesSixteenUpperCaseDigits) {
  // 0xAB has two digits, so fourteen zeros go in front.
  EXPECT_EQ(manifest_importer::manifest_url("http://b", 0xAB), "http://b/manifests/00000000000000AB.manifest");
}

TEST(ManifestImportTest, MissingGroupAndEmptyListFailBeforeAnyRequest) {
  runtime::BlockingPool pool(1);
  // Client and event emitter are null, which works only because no import below gets as far as a
  // request.
  PatchManifestDownloader d({}, nullptr, nullptr, pool, runtime::CancellationToken{});
  // Group 1 exists but is empty, and group 9 is absent: two states with different messages.
  endpoint_groups::EndpointGroupScheduler scheduler(endpoint_groups::EndpointGroupMap{{1, {}}});
  auto missing = import_sources(d, scheduler, {{std::nullopt, 1, 9}}, pool);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Invalid state: Missing endpoint group 9 for download");
  // A cache path of blanks does not end the import by itself; the empty group is what gets
  // reported.
  auto empty_group = import_sources(d, scheduler, {{std::string("   "), 1, 1}}, pool);
  ASSERT_FALSE(empty_group);
  EXPECT_EQ(empty_group.error().to_string(), "Invalid state: Endpoint group 1 has no base URLs");
  auto none = import_sources(d, scheduler, {}, pool);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "Invalid data: no manifests provided for import");
  EXPECT_EQ(d.requests_made(), 0u);
}

}  // namespace

}  // namespace manifest_import_test
