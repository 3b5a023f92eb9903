// Digests of many separate inputs side by side: the leaves of all inputs
// share the vector lanes, then their parent nodes level by level, so an
// input's last few leaves, its partial last leaf and the top of its tree run
// in lanes beside the next inputs' work instead of on their own.

#include <algorithm>
#include <cstring>
#include <vector>

#include "patcher-chunker/digest/blake3/blake3.hpp"
#include "patcher-chunker/digest/blake3/compress.hpp"
#include "patcher-chunker/digest/blake3/wide.hpp"

namespace patcher_chunker::blake3 {

namespace {

using Cv = std::array<std::uint32_t, 8>;

// One compression chain: `blocks` blocks from `input`, the last `last_len`
// bytes long, written to `out`.
struct Job {
  const std::uint8_t* input;
  std::uint64_t counter;
  std::uint32_t blocks;
  std::uint32_t last_len;
  std::uint32_t flags_end;
  Cv* out;
};

Cv job_portable(const Job& job, std::uint32_t flags, std::uint32_t flags_start) {
  Cv cv = detail::kIv;
  std::uint32_t m[16];
  for (std::uint32_t b = 0; b < job.blocks; ++b) {
    const bool last = b + 1 == job.blocks;
    detail::load_block(job.input + 64 * b, m);
    cv = detail::first_eight(detail::compress(cv, m, job.counter, last ? job.last_len : kBlockLen,
                                              flags | (b == 0 ? flags_start : 0) | (last ? job.flags_end : 0)));
  }
  return cv;
}

// Every job's input must be readable for 64 bytes per block of the longest
// job (the wide paths read that much from each lane).
void run_jobs(Unit unit, std::span<const Job> jobs, std::uint32_t flags, std::uint32_t flags_start,
              bool prefetch, std::span<const std::uint8_t> fetch = {}) {
  const std::size_t lanes = unit == Unit::avx512 ? 16 : unit == Unit::avx2 ? 8 : 0;
  if (lanes == 0) {
    for (const Job& job : jobs) *job.out = job_portable(job, flags, flags_start);
    return;
  }
  detail::LaneJobs batch{};
  batch.flags = flags;
  batch.flags_start = flags_start;
  // Leaves of one input lie back to back, so the next batch's lanes mostly
  // start one batch of leaves further on.
  batch.prefetch_ahead = prefetch ? lanes * kChunkLen : 0;
  // `fetch` is spread evenly over the batches, a few lines per block.
  const std::size_t calls = (jobs.size() + lanes - 1) / lanes;
  const std::size_t fetch_lines = (fetch.size() + 63) / 64;
  const std::size_t lines_per_call = calls == 0 ? 0 : (fetch_lines + calls - 1) / calls;
  batch.fetch_per_block = (lines_per_call + kChunkLen / kBlockLen - 1) / (kChunkLen / kBlockLen);
  alignas(64) std::uint32_t words[16 * 8];
  for (std::size_t pos = 0, call = 0; pos < jobs.size(); pos += lanes, ++call) {
    const std::size_t count = std::min(lanes, jobs.size() - pos);
    const std::size_t fetched = std::min(fetch_lines, call * lines_per_call);
    batch.fetch = fetch.data() + std::min(fetch.size(), 64 * fetched);
    batch.fetch_lines = std::min(lines_per_call, fetch_lines - fetched);
    for (std::size_t i = 0; i < 16; ++i) {
      const Job& job = jobs[pos + std::min(i, count - 1)];
      batch.lanes[i] = job.input;
      batch.counters[i] = job.counter;
      batch.blocks[i] = job.blocks;
      batch.last_len[i] = job.last_len;
      batch.flags_end[i] = job.flags_end;
    }
    if (lanes == 16) {
      detail::jobs16_avx512(batch, words);
    } else {
      detail::jobs8_avx2(batch, words);
    }
    for (std::size_t i = 0; i < count; ++i) std::memcpy(jobs[pos + i].out, words + 8 * i, sizeof(Cv));
  }
}

}  // namespace

void hash_many(Unit unit, std::span<const std::span<const std::uint8_t>> inputs,
               std::array<std::uint8_t, kOutLen>* out, std::span<const std::uint8_t> fetch_meanwhile, Inputs where) {
  unit = usable_unit(unit);
  const std::size_t n = inputs.size();
  // Whole groups of an input's whole leaves go through the kernel for leaves
  // a fixed stride apart, which needs no per-lane bookkeeping; the rest are
  // jobs. The fetch is spread over all the leaf batches alike.
  const std::size_t group = unit == Unit::avx512 ? 16 : unit == Unit::avx2 ? 8 : 0;
  auto direct_of = [&](std::size_t whole) { return group == 0 ? 0 : whole / group * group; };
  // Input k's leaf chaining values are cvs[first[k] .. first[k] + leaves[k]).
  std::vector<std::size_t> first(n), leaves(n);
  std::size_t total = 0, direct_total = 0;
  for (std::size_t k = 0; k < n; ++k) {
    first[k] = total;
    leaves[k] = std::max<std::size_t>(1, (inputs[k].size() + kChunkLen - 1) / kChunkLen);
    total += leaves[k];
    direct_total += direct_of(leaves[k] - 1);
  }
  const std::size_t calls = group == 0 ? 0 : direct_total / group + (total - direct_total + group - 1) / group;
  const std::size_t fetch_lines = (fetch_meanwhile.size() + 63) / 64;
  const std::size_t lines_per_call = calls == 0 ? 0 : (fetch_lines + calls - 1) / calls;
  std::vector<Cv> cvs(total);
  // A last leaf shorter than 1024 bytes is hashed from a zero-padded copy,
  // which also keeps the wide paths' whole-leaf reads inside memory we own.
  std::vector<std::uint8_t> tails(n * kChunkLen);
  std::vector<Job> jobs;
  jobs.reserve(total - direct_total);
  std::span<const std::uint8_t> fetch = fetch_meanwhile;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint8_t* data = inputs[k].data();
    const std::size_t whole = leaves[k] - 1;
    const std::size_t direct = direct_of(whole);
    if (direct != 0) {
      const std::size_t bytes = std::min(fetch.size(), 64 * lines_per_call * (direct / group));
      hash_chunks(unit, data, direct, 0, &cvs[first[k]], fetch.first(bytes), where);
      fetch = fetch.subspan(bytes);
    }
    for (std::size_t i = direct; i < whole; ++i) {
      jobs.push_back({data + kChunkLen * i, i, 16, kBlockLen, detail::kChunkEnd, &cvs[first[k] + i]});
    }
    const std::size_t rest = inputs[k].size() - kChunkLen * whole;  // 0 only for an empty input
    const std::uint8_t* last = data + kChunkLen * whole;
    if (rest < kChunkLen) {
      std::uint8_t* tail = tails.data() + kChunkLen * k;
      if (rest != 0) std::memcpy(tail, last, rest);
      last = tail;
    }
    const std::uint32_t blocks = std::uint32_t(std::max<std::size_t>(1, (rest + kBlockLen - 1) / kBlockLen));
    jobs.push_back({last, whole, blocks, std::uint32_t(rest - kBlockLen * (blocks - 1)),
                    std::uint32_t(detail::kChunkEnd | (whole == 0 ? detail::kRoot : 0)), &cvs[first[k] + whole]});
  }
  run_jobs(unit, jobs, 0, detail::kChunkStart, where == Inputs::in_memory, fetch);

  // Each level pairs neighbours and carries an odd last one up unchanged,
  // which builds the same left-complete tree as the incremental hasher. A
  // parent is written over its left child's slot: a batch reads all its
  // children before it writes, and later parents only read further on.
  for (;;) {
    jobs.clear();
    for (std::size_t k = 0; k < n; ++k) {
      Cv* level = &cvs[first[k]];
      for (std::size_t i = 0; i + 1 < leaves[k]; i += 2) {
        jobs.push_back({reinterpret_cast<const std::uint8_t*>(level + i), 0, 1, kBlockLen,
                        leaves[k] == 2 ? std::uint32_t(detail::kRoot) : 0u, level + i / 2});
      }
    }
    if (jobs.empty()) break;
    run_jobs(unit, jobs, detail::kParent, 0, false);
    for (std::size_t k = 0; k < n; ++k) {
      if (leaves[k] == 1) continue;
      Cv* level = &cvs[first[k]];
      if (leaves[k] % 2 == 1) level[leaves[k] / 2] = level[leaves[k] - 1];
      leaves[k] = (leaves[k] + 1) / 2;
    }
  }
  for (std::size_t k = 0; k < n; ++k) {
    const Cv& root = cvs[first[k]];
    for (std::size_t i = 0; i < 8; ++i) {
      for (std::size_t b = 0; b < 4; ++b) out[k][4 * i + b] = std::uint8_t(root[i] >> (8 * b));
    }
  }
}

void hash_many(std::span<const std::span<const std::uint8_t>> inputs, std::array<std::uint8_t, kOutLen>* out,
               std::span<const std::uint8_t> fetch_meanwhile, Inputs where) {
  hash_many(widest_unit(), inputs, out, fetch_meanwhile, where);
}

}  // namespace patcher_chunker::blake3
