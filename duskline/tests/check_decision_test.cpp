// What a check's findings make of a product's status, and the manifest id
// as the check route writes it.
#include <gtest/gtest.h>

#include "duskline/operations/patch/check.hpp"

namespace check_decision_test {

namespace check = duskline::operations::patch::check;
using duskline::patch_state::DownloadEstimate;
using duskline::patch_state::ProductStatus;

// A repair puts the product out of date on its own, while a plan does so only when one of its two
// byte counts is above zero: a plan with 0 and 25 gives OutOfDate, a plan with 0 and 0 stays
// UpToDate.
TEST(CheckDecision, EstimatesAndRepairDecideHasPlanDoesNot) {
  struct Case {
    bool has_plan, has_repair;
    std::uint64_t compressed, uncompressed;
    ProductStatus status;
  };
  const Case cases[] = {
      {false, false, 0, 0, ProductStatus::UpToDate},  {true, false, 0, 0, ProductStatus::UpToDate},
      {false, true, 0, 0, ProductStatus::OutOfDate},  {true, false, 10, 0, ProductStatus::OutOfDate},
      {true, false, 0, 25, ProductStatus::OutOfDate}, {true, true, 10, 25, ProductStatus::OutOfDate},
  };
  for (const auto& c : cases) {
    const auto [status, estimate] = check::status_after_check({"0000000000001234", c.compressed, c.uncompressed, c.has_plan, c.has_repair});
    EXPECT_EQ(status, c.status) << c.has_plan << c.has_repair << c.compressed << c.uncompressed;
    // The estimate exists only for OutOfDate, and then even when both counts are zero, as in the
    // row with a repair alone.
    if (c.status == ProductStatus::OutOfDate)
      EXPECT_EQ(estimate, (DownloadEstimate{c.compressed, c.uncompressed}));
    else
      EXPECT_FALSE(estimate);
  }
}

TEST(CheckDecision, ManifestIdIsSixteenUpperCaseHexDigits) {
  EXPECT_EQ(check::manifest_id_text(0), "0000000000000000");
  // The width is fixed by padding on the left: six significant digits get ten zeros in front.
  EXPECT_EQ(check::manifest_id_text(0xabcdef), "0000000000ABCDEF");
  EXPECT_EQ(check::manifest_id_text(0xFFFFFFFFFFFFFFFFull), "FFFFFFFFFFFFFFFF");
}

}  // namespace check_decision_test
