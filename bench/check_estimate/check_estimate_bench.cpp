// What the check's estimate of repair findings costs: the chunk ids of
// 100,000 damaged files (10 chunks each) of a manifest whose chunk index
// has 1,000,000 entries, collected once each and measured in the index,
// against the peer, std::sort and std::unique of the same chunk ids (which
// measures nothing). The ratio of the two times is the figure; the
// estimate also reads every chunk's sizes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "duskline/operations/patch/check_estimate.hpp"
#include "patcher/patch/manifest/reader.hpp"
#include "testing/manifest_writer/writer.hpp"

namespace {

constexpr std::int64_t kFiles = 100000;
constexpr std::int64_t kChunksPerFile = 10;

struct Fixture {
  patcher::patch::updater::CheckOutcome outcome;
  std::vector<std::int64_t> ids;  // the damaged files' chunk ids, in file order
};

const Fixture& fixture() {
  static const Fixture f = [] {
    patcher::patch::Manifest m;
    patcher::patch::Bundle bundle{1, 0, {}};
    for (std::int64_t file = 0; file < kFiles; ++file) {
      patcher::patch::File f;
      f.id = file + 1;
      f.name = "f" + std::to_string(file);
      for (std::int64_t c = 0; c < kChunksPerFile; ++c) {
        // Ids spread over the 64-bit range, as content hashes are.
        const std::int64_t id = static_cast<std::int64_t>((static_cast<std::uint64_t>(file * kChunksPerFile + c) + 1) * 0x9E3779B97F4A7C15ull);
        f.chunk_ids.push_back(id);
        bundle.chunks.push_back({id, 100, 200});
      }
      f.size = 200 * kChunksPerFile;
      m.files.push_back(std::move(f));
    }
    m.bundles.push_back(std::move(bundle));
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(manifest_writer::write_manifest(m));
    auto reader = std::make_shared<patcher::patch::PatchManifestReader>(bytes, std::nullopt, 0);
    if (!reader->load()) std::abort();
    (void)reader->chunk_index();
    Fixture out;
    out.outcome.repair.emplace();
    out.outcome.repair->manifest = reader;
    auto& findings = out.outcome.repair->verification;
    for (std::int64_t file = 0; file < kFiles; ++file) {
      findings.manifest_index.push_back({file + 1000, static_cast<std::uint64_t>(file)});
      findings.missing_files.push_back(file + 1000);
    }
    for (const auto& file : reader->manifest().files) out.ids.insert(out.ids.end(), file.chunk_ids.begin(), file.chunk_ids.end());
    return out;
  }();
  return f;
}

void BM_CheckEstimate(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto estimate = duskline::operations::patch::check::estimate_of(f.outcome);
    benchmark::DoNotOptimize(estimate);
  }
  state.SetItemsProcessed(state.iterations() * kFiles * kChunksPerFile);
}

void BM_SortUniquePeer(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto ids = f.ids;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    benchmark::DoNotOptimize(ids.data());
  }
  state.SetItemsProcessed(state.iterations() * kFiles * kChunksPerFile);
}

BENCHMARK(BM_SortUniquePeer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckEstimate)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
