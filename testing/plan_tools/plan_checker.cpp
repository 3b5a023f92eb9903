/*
 * Checks a patch plan against the target manifest and the installed files, and prints plans as
 * text. The checker first proves that the table ranges hold, then builds the dependency graph,
 * then walks each file plan's slices to see that every chunk has a valid source and that the
 * target ends up complete. That walk also gathers downloads, cache reads and chunk owners, which
 * the last step compares across the whole plan. Problems are collected as lines of text, so one
 * run can report many; an empty result means that no rule was broken.
 */
#include "testing/plan_tools/plan_checker.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <set>

namespace plan_tools {

namespace pp = patcher::patch;
using pp::planner::ChunkSourceKind;
using pp::planner::PatchPlan;

namespace {

class Checker {
 public:
  Checker(const PatchPlan& plan, const pp::PatchManifestReader& target, const MemInstall& installed)
      : plan_(plan), target_(target), installed_(installed) {}

  // The order matters: graph() needs order_, file_plan() needs order_ and edges_, and
  // downloads_and_cache() needs the maps that file_plan() fills.
  std::vector<std::string> run() {
    ranges_and_totals();
    if (!problems_.empty()) return problems_;  // the later rules index the tables
    for (std::size_t i = 0; i < plan_.file_plans.size(); ++i) order_[plan_.file_plans[i].path_id] = i;
    graph();
    for (std::size_t i = 0; i < plan_.file_plans.size(); ++i) file_plan(i);
    downloads_and_cache();
    return problems_;
  }

 private:
  template <class... A>
  void fail(fmt::format_string<A...> f, A&&... a) {
    problems_.push_back(fmt::format(f, std::forward<A>(a)...));
  }

  // Gives 0 for a chunk that the index does not list, and for every chunk when the plan has no
  // index.
  std::uint32_t size_of(std::uint64_t chunk) const {
    const auto* e = plan_.chunk_index ? plan_.chunk_index->find(static_cast<std::int64_t>(chunk)) : nullptr;
    return e ? static_cast<std::uint32_t>(e->uncompressed_size) : 0;
  }

  void range(const char* what, std::uint64_t start, std::uint64_t count, std::size_t len) {
    // The end is exclusive and an empty range may sit right at the end: 5 + 0 passes in a table of
    // 5, while 3 + 3 fails as 3..6.
    if (start + count > len) fail("{} range {}..{} outside its table ({})", what, start, start + count, len);
  }

  void ranges_and_totals() {
    for (const auto& fp : plan_.file_plans) {
      range("slice", fp.slice_start, fp.slice_count, plan_.slice_plans.size());
      range("chunk ref", fp.chunk_ref_start, fp.chunk_ref_count, plan_.chunk_ref_records.size());
      range("dependency", fp.dependency_start, fp.dependency_count, plan_.dependency_path_ids.size());
    }
    for (const auto& s : plan_.slice_plans) {
      range("chunk entry", s.chunk_entry_start, s.chunk_entry_count, plan_.chunk_entries.size());
      if (s.chunk_entry_count == 0) fail("slice at {} without entries", s.offset);
    }
    for (const auto& r : plan_.remove_plans) range("remove chunk ref", r.chunk_ref_start, r.chunk_ref_count, plan_.chunk_ref_records.size());
    for (const auto& e : plan_.chunk_entries) {
      // An internal source is itself an index into internal_chunk_sources, and file_plan() uses it
      // without a further test.
      if (pp::planner::source_kind(e.source) == ChunkSourceKind::Invalid ||
          (pp::planner::source_kind(e.source) == ChunkSourceKind::Internal && e.source >= plan_.internal_chunk_sources.size())) {
        fail("chunk entry {:016X} has source {} outside the sources", e.chunk_id, e.source);
      }
    }
    if (plan_.write_chunk_count != plan_.chunk_entries.size()) fail("write_chunk_count differs from the entries");
    if (plan_.slice_count != plan_.slice_plans.size()) fail("slice_count differs from the slices");
    if (plan_.file_plan_count != plan_.file_plans.size()) fail("file_plan_count differs from the file plans");
    if (plan_.download_chunk_count != plan_.download_chunk_ids.size()) fail("download_chunk_count differs");
    // Slice lengths are compared with their entries later, in file_plan(), so together the two
    // checks tie write_bytes to the entry sizes.
    std::uint64_t bytes = 0;
    for (const auto& s : plan_.slice_plans) bytes += s.length;
    if (bytes != plan_.write_bytes) fail("write_bytes differs from the slice lengths");
  }

  // Reachability over the dependency lists (edge: plan -> plans that wait for it).
  void graph() {
    for (const auto& fp : plan_.file_plans) {
      // Creates the list even for a plan that nothing waits for. The ids in a plan's dependency
      // range are the plans that wait for it, not those it waits for.
      auto& out = edges_[fp.path_id];
      for (std::uint32_t k = 0; k < fp.dependency_count; ++k) {
        const std::uint64_t d = plan_.dependency_path_ids[fp.dependency_start + k];
        // Strictly ascending, so a repeated id fails too: 3, 7, 7 is reported at the second 7.
        if (k > 0 && plan_.dependency_path_ids[fp.dependency_start + k - 1] >= d) fail("dependencies of {:016X} not ascending", fp.path_id);
        if (d == fp.path_id) fail("{:016X} depends on itself", fp.path_id);
        if (!order_.contains(d)) fail("{:016X} names {:016X}, which has no file plan", fp.path_id, d);
        out.push_back(d);
      }
    }
  }

  bool before(std::uint64_t a, std::uint64_t b) const {  // a runs before b in every allowed order
    // Depth-first search along the edges. With A -> B and B -> C, before(A, C) is true through B,
    // and before(C, A) is false. A plan counts as before itself.
    std::vector<std::uint64_t> stack{a};
    std::set<std::uint64_t> seen;
    while (!stack.empty()) {
      const std::uint64_t at = stack.back();
      stack.pop_back();
      if (at == b) return true;
      // Skipping nodes already seen keeps the search finite when the dependencies form a cycle.
      if (!seen.insert(at).second) continue;
      if (auto it = edges_.find(at); it != edges_.end()) stack.insert(stack.end(), it->second.begin(), it->second.end());
    }
    return false;
  }

  // Whether `holder` holds `chunk` at `offset` for a plan at position `reader`.
  bool holds(std::uint64_t holder, std::uint64_t offset, std::uint64_t chunk, std::size_t reader) {
    auto written = order_.find(holder);
    auto chunk_at = [&](const std::vector<ChunkRecord>& records) {
      return std::any_of(records.begin(), records.end(),
                         [&](const ChunkRecord& r) { return r.offset == offset && r.chunk_id == chunk; });
    };
    // Either no file plan writes the holder or the reader is writing it itself, so there is no
    // other plan to wait for. The installed content is tried first.
    if (written == order_.end() || written->second == reader) {
      auto it = installed_.find(holder);
      if (it != installed_.end() && chunk_at(it->second.chunks)) return true;
      // A plan may read back what one of its earlier slices wrote.
      return written != order_.end() && chunk_at(target_records(plan_.file_plans[written->second]));
    }
    const auto& writer = plan_.file_plans[written->second];
    // The holder's plan is listed earlier, so the reader sees its new content and the target's
    // records decide. List position alone is not enough: there must be a path in the graph from
    // the writer to the reader.
    if (written->second < reader) {
      if (!before(holder, plan_.file_plans[reader].path_id)) {
        fail("{:016X} reads {:016X} written by {:016X} without waiting for it", plan_.file_plans[reader].path_id, chunk, holder);
      }
      return chunk_at(target_records(writer));
    }
    // The holder's plan is listed later, so the reader wants the old content. The writer must wait
    // for the reader, or the chunk could be gone before it is read.
    if (!before(plan_.file_plans[reader].path_id, holder)) {
      fail("{:016X} may overwrite {:016X} before {:016X} reads it", holder, chunk, plan_.file_plans[reader].path_id);
    }
    auto it = installed_.find(holder);
    return it != installed_.end() && chunk_at(it->second.chunks);
  }

  // Lays out the target file's chunks end to end from offset 0, in manifest order: sizes 4 and 6
  // give records at 0 and 4.
  std::vector<ChunkRecord> target_records(const pp::planner::FilePlan& fp) const {
    std::vector<ChunkRecord> out;
    const pp::File& file = target_.manifest().files.at(fp.manifest_file_index);
    std::uint64_t offset = 0;
    for (std::int64_t id : file.chunk_ids) {
      out.push_back({offset, static_cast<std::uint64_t>(id)});
      offset += size_of(static_cast<std::uint64_t>(id));
    }
    return out;
  }

  void file_plan(std::size_t i) {
    const auto& fp = plan_.file_plans[i];
    const std::vector<ChunkRecord> wanted = target_records(fp);
    std::map<std::uint64_t, std::uint64_t> covered;  // offset -> chunk written there
    std::uint64_t last_end = 0;
    for (std::uint32_t s = 0; s < fp.slice_count; ++s) {
      const auto& slice = plan_.slice_plans[fp.slice_start + s];
      // A slice may start exactly where the previous one ended; only a start before that end
      // fails.
      if (s > 0 && slice.offset < last_end) fail("{:016X}: slices overlap or are not ascending", fp.path_id);
      std::uint64_t offset = slice.offset;
      for (std::uint32_t e = 0; e < slice.chunk_entry_count; ++e) {
        const auto& entry = plan_.chunk_entries[slice.chunk_entry_start + e];
        if (entry.size != size_of(entry.chunk_id)) fail("entry {:016X} has the wrong size", entry.chunk_id);
        // Kept by file offset, so that the tiling check below can look up what was written at each
        // target position.
        covered[offset] = entry.chunk_id;
        if (pp::planner::source_kind(entry.source) == ChunkSourceKind::Internal) {
          const auto& src = plan_.internal_chunk_sources[entry.source];
          if (!holds(src.path_id, src.offset, entry.chunk_id, i)) {
            fail("{:016X}: source ({:016X}, {}) does not hold {:016X}", fp.path_id, src.path_id, src.offset, entry.chunk_id);
          }
        } else if (entry.source == pp::planner::kSourceCache) {
          // Counted per entry, not per file: a file that reads the chunk twice adds two reads and
          // appears twice among the readers.
          cache_reads_[entry.chunk_id] += 1;
          cache_readers_[entry.chunk_id].push_back(fp.path_id);
        } else if (entry.source == pp::planner::kSourceDownload) {
          downloads_[entry.chunk_id].push_back(fp.path_id);
        }
        offset += entry.size;
      }
      // Entries of 4 and 6 bytes need a slice length of 10.
      if (offset - slice.offset != slice.length) fail("{:016X}: slice length is not the sum of its entries", fp.path_id);
      last_end = slice.offset + slice.length;
    }
    // Tiling: each target chunk is written by a slice or already in place.
    const MemFile* old = nullptr;
    if (auto it = installed_.find(fp.path_id); it != installed_.end()) old = &it->second;
    for (const ChunkRecord& r : wanted) {
      auto w = covered.find(r.offset);
      if (w != covered.end()) {
        if (w->second != r.chunk_id) fail("{:016X}: writes the wrong chunk at {}", fp.path_id, r.offset);
        // Each match is taken out, so whatever remains after the loop was written at an offset
        // where no target chunk starts.
        covered.erase(w);
        continue;
      }
      // The old record must match in both offset and chunk id; the same chunk elsewhere in the old
      // file does not count as in place.
      const bool in_place = old && std::find(old->chunks.begin(), old->chunks.end(), r) != old->chunks.end();
      if (!in_place) fail("{:016X}: chunk {:016X} at {} is neither written nor in place", fp.path_id, r.chunk_id, r.offset);
    }
    if (!covered.empty()) fail("{:016X}: a slice writes outside the target's chunks", fp.path_id);
    // Chunk references make this plan an owner of the chunk, with the number of cache reads it
    // expects. They are gathered here but judged only after all file plans are walked, since
    // readers may be in other files.
    for (std::uint32_t k = 0; k < fp.chunk_ref_count; ++k) {
      owners_[plan_.chunk_ref_records[fp.chunk_ref_start + k].chunk_id].push_back(
          {fp.path_id, plan_.chunk_ref_records[fp.chunk_ref_start + k].ref_count, false});
    }
  }

  void downloads_and_cache() {
    for (const auto& r : plan_.remove_plans) {
      // Directory removals are passed over, so only file removals become owners here.
      if (plan_.is_directory_removal(r)) continue;
      for (std::uint32_t k = 0; k < r.chunk_ref_count; ++k) {
        const auto& ref = plan_.chunk_ref_records[r.chunk_ref_start + k];
        owners_[ref.chunk_id].push_back({r.target, ref.ref_count, true});
      }
    }
    std::set<std::uint64_t> listed(plan_.download_chunk_ids.begin(), plan_.download_chunk_ids.end());
    if (listed.size() != plan_.download_chunk_ids.size()) fail("a chunk is listed twice for download");
    for (std::uint64_t id : plan_.download_chunk_ids) {
      // A listed chunk must be fetched by exactly one entry; further uses have to come from the
      // cache or from a file. The lookup adds an empty list for an unused id, which is then
      // reported as 0 entries.
      if (downloads_[id].size() != 1) fail("chunk {:016X} has {} download entries", id, downloads_[id].size());
    }
    for (const auto& [id, users] : downloads_) {
      if (!listed.contains(id)) fail("chunk {:016X} downloaded but not listed", id);
    }
    for (const auto& [id, count] : cache_reads_) {
      auto owner = owners_.find(id);
      // Exactly one owner is allowed, whether a file plan or a removal; with none or several, the
      // checks below have no single owner to test.
      if (owner == owners_.end() || owner->second.size() != 1) {
        fail("cache chunk {:016X} has {} owners", id, owner == owners_.end() ? 0 : owner->second.size());
        continue;
      }
      const Owner& o = owner->second.front();
      // The owner's count must equal all cache entries in the plan: three entries reading the
      // chunk, in one file or in three, need a ref_count of 3.
      if (o.ref_count != count) fail("cache chunk {:016X}: owner expects {} reads, plan has {}", id, o.ref_count, count);
      if (o.removal) continue;  // removals run before every file plan
      for (std::uint64_t reader : cache_readers_[id]) {
        // The owner may read its own chunk; any other reader needs a path from the owner in the
        // graph.
        if (reader != o.path_id && !before(o.path_id, reader)) {
          fail("{:016X} reads cache chunk {:016X} without waiting for its owner {:016X}", reader, id, o.path_id);
        }
      }
    }
  }

  // One claim on a cached chunk. For a removal, path_id holds the removal's target, which has no
  // place in the dependency graph.
  struct Owner {
    std::uint64_t path_id;
    std::uint32_t ref_count;
    bool removal;
  };

  // The inputs are held by reference and must outlive the checker; check_plan() uses it only as a
  // temporary within one call.
  const PatchPlan& plan_;
  const pp::PatchManifestReader& target_;
  const MemInstall& installed_;
  std::vector<std::string> problems_;
  std::map<std::uint64_t, std::size_t> order_;
  std::map<std::uint64_t, std::vector<std::uint64_t>> edges_;
  std::map<std::uint64_t, std::uint32_t> cache_reads_;
  std::map<std::uint64_t, std::vector<std::uint64_t>> cache_readers_;
  std::map<std::uint64_t, std::vector<std::uint64_t>> downloads_;
  std::map<std::uint64_t, std::vector<Owner>> owners_;
};

}  // namespace

std::vector<std::string> check_plan(const PatchPlan& plan, const pp::PatchManifestReader& target, const MemInstall& installed) {
  return Checker(plan, target, installed).run();
}

// Prints the tables in stored order without sorting, so two plans with the same records in another
// order give different text. Table ranges appear as start+count: 4+2 means records 4 and 5.
std::string describe_plan(const PatchPlan& p) {
  std::string out;
  out += fmt::format("targets {}\n", fmt::join(p.target_file_indices, ","));
  for (const auto& r : p.remove_plans) out += fmt::format("remove {:016X} refs {}+{} parent {:016X}\n", r.target, r.chunk_ref_start, r.chunk_ref_count, r.parent_path_id);
  for (const auto& d : p.directories) out += fmt::format("dir {} parent {}\n", d.name, d.parent_index);
  for (const auto& f : p.file_plans) {
    out += fmt::format("file {:016X} m{} refs {}+{} deps {}+{} slices {}+{}\n", f.path_id, f.manifest_file_index, f.chunk_ref_start,
        f.chunk_ref_count, f.dependency_start, f.dependency_count, f.slice_start, f.slice_count);
  }
  for (const auto& s : p.slice_plans) out += fmt::format("slice {}+{} entries {}+{}\n", s.offset, s.length, s.chunk_entry_start, s.chunk_entry_count);
  for (const auto& e : p.chunk_entries) out += fmt::format("entry {:016X} {:08X} {}\n", e.chunk_id, e.source, e.size);
  for (const auto& s : p.internal_chunk_sources) out += fmt::format("source {:016X}@{}\n", s.path_id, s.offset);
  for (const auto& r : p.chunk_ref_records) out += fmt::format("ref {:016X} x{}\n", r.chunk_id, r.ref_count);
  out += fmt::format("deps {}\n", fmt::join(p.dependency_path_ids, ","));
  out += fmt::format("downloads {}\n", fmt::join(p.download_chunk_ids, ","));
  // Placeholders and totals match by position only, and fmt ignores surplus arguments, so a new
  // total needs its own {} to appear.
  out += fmt::format("totals {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {}\n", p.download_compressed_bytes,
      p.download_uncompressed_bytes, p.download_chunk_count, p.internal_read_bytes, p.internal_read_count, p.write_bytes,
      p.write_chunk_count, p.slice_count, p.file_plan_count, p.cache_read_bytes, p.cache_read_count, p.cache_fill_bytes,
      p.cache_fill_count, p.removed_file_bytes, p.removed_file_count, p.removed_directory_count, p.existing_file_bytes,
      p.selected_file_bytes);
  return out;
}

}  // namespace plan_tools
