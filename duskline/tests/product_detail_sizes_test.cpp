// The detail answer's download sizes, as a table: the registry's sizes are
// signed, the answer's unsigned, so a negative size is answered as unknown.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "duskline/operations/products/detail.hpp"

namespace product_detail_sizes_test {

using duskline::registry_client::ModuleOption;
using duskline::registry_client::ProductDetail;
using nlohmann::json;

// Each row goes through the JSON text and back, so the test sees what a client would parse. Null
// stands for unknown, which is also the answer when the registry gives no size; zero is a real
// size and stays 0.
TEST(ProductDetailSizes, NegativeSizesAreAnsweredAsUnknown) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> registry;
    json answered;
  };
  // The largest signed value, 9223372036854775807, fits in the unsigned type and must come out
  // unchanged.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const Case cases[] = {
      {"none", std::nullopt, nullptr},
      {"zero", 0, 0},
      {"positive", 1024, 1024},
      {"largest", kMax, static_cast<std::uint64_t>(kMax)},
      {"minus one", -1, nullptr},
      {"smallest", kMin, nullptr},
  };
  for (const auto& c : cases) {
    ProductDetail detail;
    detail.product.id = *runtime::Uuid::parse("11111111-2222-4333-8444-555555555555");
    ModuleOption module;
    module.module_id = *runtime::Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
    // Both sizes get the same value, so one expected answer covers the two fields.
    module.download_size_compressed = c.registry;
    module.download_size_uncompressed = c.registry;
    detail.modules.push_back(module);
    const auto answer = json::parse(duskline::operations::products::detail_json(detail, std::nullopt));
    const auto& entry = answer["modules"][0];
    EXPECT_EQ(entry["download_size_compressed"], c.answered) << c.name;
    EXPECT_EQ(entry["download_size_uncompressed"], c.answered) << c.name;
    // The equality above compares numbers by value, so 1024.0 would equal 1024. The parser marks a
    // whole number without a sign as unsigned, which rules out a fractional form.
    if (c.answered.is_number()) EXPECT_TRUE(entry["download_size_compressed"].is_number_unsigned()) << c.name;
  }
}

}  // namespace product_detail_sizes_test
