// Decoding a ProductDetail with 500 modules and a product list of 200
// entries with the agent's strict reader (duplicate-key checks, exact keys,
// typed values), against nlohmann::json::parse of the same bytes into the
// library's own tree. Report: the ratio of the two times per document
// (goal: the strict reader within 2x of the plain parse).
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "duskline/registry_client/catalogue.hpp"
#include "duskline/registry_client/product_detail.hpp"
#include "runtime/json/codec.hpp"

namespace {

// Deterministic, so each run decodes the same bytes. Both ends are lowercase hex: uuid(1) gives
// 00000001-0000-4000-8000-000000001eef, since 7919 is 0x1eef. The product is computed as int, so n
// must stay at or below 271181; the largest used here is 9004.
std::string uuid(int n) { return fmt::format("{:08x}-0000-4000-8000-{:012x}", n, n * 7919); }

std::string detail_body() {
  nlohmann::json modules = nlohmann::json::array();
  for (int i = 0; i < 500; ++i) {
    // Group ids start at 9000 to stay clear of the module ids 0 to 499, and i % 5 spreads the
    // modules over five groups. The two download sizes need more than 32 bits.
    modules.push_back({{"module_id", uuid(i)}, {"module_slug", fmt::format("module-{}", i)}, {"name", fmt::format("Module {}", i)},
                       {"description", "A module of the product with a description of ordinary length."},
                       {"sort_order", i}, {"required", i == 0}, {"background", i % 7 == 0}, {"active_manifest_id", fmt::format("m{:020}", i)},
                       {"build_info", "build 1234"}, {"group_id", uuid(9000 + i % 5)}, {"access_mode", "public"}, {"module_type", "content"},
                       {"image_url", nullptr}, {"platforms", {{{"os", "windows"}, {"arch", "x86_64"}}}},
                       {"relations", {{{"target_module_id", uuid(0)}, {"relation_type", "requires"},
                                       {"created_at", "2024-03-01T12:00:00+02:00"}, {"updated_at", "2024-03-02T08:30:00Z"}}}},
                       {"download_size_compressed", 1234567890123LL}, {"download_size_uncompressed", 2234567890123LL}});
  }
  nlohmann::json doc = {{"product", {{"id", uuid(1)}, {"slug", "game"}, {"name", "Game"}, {"description", "D"}, {"product_profile", "Live"}}},
                        {"launch_args", {"-fullscreen"}}, {"modules", modules}};
  // dump() without an indent writes no whitespace, and the default nlohmann object sorts its keys,
  // so members arrive alphabetically and not in the order written above.
  return doc.dump();
}

std::string list_body() {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < 200; ++i)
    list.push_back({{"id", uuid(i)}, {"slug", fmt::format("product-{}", i)}, {"name", fmt::format("Product {}", i)},
                    {"description", "A product in the catalogue."}, {"sort_order", i}, {"icon_url", "https://cdn.example/icon.png"},
                    {"required_role", nullptr}, {"product_profile", "Live"}, {"locked", false}});
  return list.dump();
}

// T must match the body's top level: an object for kDetail, an array for kList.
template <class T>
void strict(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    auto doc = runtime::json::read_document<T>(body);
    if (!doc) state.SkipWithError(doc.error().to_string().c_str());
    // Keeps the decode from being optimised away. The result dies inside the iteration, so freeing
    // it is timed too, as it is in plain().
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void plain(benchmark::State& state, const std::string& body) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// Built during static initialisation, before main, so generating the text is never timed.
const std::string kDetail = detail_body();
const std::string kList = list_body();

void BM_ProductDetailStrict(benchmark::State& s) { strict<duskline::registry_client::ProductDetail>(s, kDetail); }
void BM_ProductDetailNlohmannParse(benchmark::State& s) { plain(s, kDetail); }
void BM_ProductListStrict(benchmark::State& s) { strict<std::vector<duskline::registry_client::ProductSummary>>(s, kList); }
void BM_ProductListNlohmannParse(benchmark::State& s) { plain(s, kList); }

// Compare the two rows that share a body; the ratio itself is not computed here.
BENCHMARK(BM_ProductDetailStrict)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProductDetailNlohmannParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProductListStrict)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProductListNlohmannParse)->Unit(benchmark::kMicrosecond);

}  // namespace

// Defines main, so it has to stay outside the anonymous namespace.
BENCHMARK_MAIN();
