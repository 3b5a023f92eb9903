// Source and existing files: the installation picture turned into the
// installed files the selection keeps (with their stored chunks) and the
// source rows; everything else goes to the removal rules.

#include <algorithm>

#include "patcher/patch/planner/huge_reserve.hpp"
#include "patcher/patch/planner/ids.hpp"
#include "patcher/patch/planner/removals.hpp"
#include "patcher/patch/planner/steps.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::planner {

namespace log = runtime::log;

namespace {

constexpr std::int64_t kUnixEpochAsFileTime = 116444736000000000;

std::int64_t file_time_to_unix_ns(std::int64_t t) {
  const std::int64_t since = std::max(t, kUnixEpochAsFileTime) - kUnixEpochAsFileTime;
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(since) * 100u);
}

// Finds manifest entries for ids that mostly ascend (the database's rows
// are two ascending runs in unsigned order): each search gallops on from
// where the last one ended, and starts over only when an id is smaller.
class EntryFinger {
 public:
  explicit EntryFinger(const std::vector<ManifestEntry>& entries) : entries_(entries) {}

  const ManifestEntry* find(std::uint64_t id) {
    const std::size_t n = entries_.size();
    // Every entry before lo has a smaller id.
    std::size_t lo = at_ > 0 && entries_[at_ - 1].path_id >= id ? 0 : at_;
    std::size_t hi = n;
    for (std::size_t step = 1;; step *= 2) {
      const std::size_t probe = lo + step - 1;
      if (probe >= n) break;
      if (entries_[probe].path_id >= id) {
        hi = probe + 1;
        break;
      }
      lo = probe + 1;
    }
    const auto it = std::lower_bound(entries_.begin() + static_cast<std::ptrdiff_t>(lo),
                                     entries_.begin() + static_cast<std::ptrdiff_t>(hi), id,
                                     [](const ManifestEntry& e, std::uint64_t v) { return e.path_id < v; });
    at_ = static_cast<std::size_t>(it - entries_.begin());
    return it != entries_.end() && it->path_id == id ? &*it : nullptr;
  }

 private:
  const std::vector<ManifestEntry>& entries_;
  std::size_t at_ = 0;
};

PatcherResult<void> find_existing_files(Generation& gen, PatchPlan& plan, const std::vector<database::FileRow>& rows) {
  log::Span span(log::Level::Info, "patcher::patch::planner", "PatchPlanner::FindExistingFiles",
                 {log::field("category", "cpu")});
  const std::vector<File>& files = gen.manifest().files;
  gen.existing_files.clear();
  gen.existing_lookup.reset();
  gen.existing_target_chunk_count = 0;
  gen.removed_paths.clear();
  plan.remove_plans.clear();
  plan.directories.clear();
  plan.removed_file_bytes = plan.removed_file_count = plan.removed_directory_count = plan.existing_file_bytes = 0;
  reserve_huge(gen.existing_files, files.size());
  auto builder = RemovalBuilder::create(gen, plan);
  if (!builder) return std::unexpected(std::move(builder.error()));
  // Every row's manifest entry first, so that the manifest files they name
  // (in manifest order, so reached at random) can be read kAhead rows early.
  std::vector<const ManifestEntry*> row_entries(rows.size());
  EntryFinger finger(gen.manifest_entries);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i % 1024 == 0 && gen.cancelled()) return std::unexpected(PatcherError::cancelled());
    row_entries[i] = finger.find(to_unsigned(rows[i].path_id));
  }
  constexpr std::size_t kAhead = 8;
  auto read_file_ahead = [&](std::size_t i) {
    if (i >= rows.size() || row_entries[i] == nullptr || row_entries[i]->manifest_file_index >= files.size()) return;
    const auto* bytes = reinterpret_cast<const char*>(&files[row_entries[i]->manifest_file_index]);
    for (std::size_t at = 0; at < sizeof(File); at += 64) __builtin_prefetch(bytes + at);
  };
  for (std::size_t i = 0; i < kAhead; ++i) read_file_ahead(i);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const database::FileRow& row = rows[i];
    if (gen.cancelled()) return std::unexpected(PatcherError::cancelled());
    read_file_ahead(i + kAhead);
    plan.existing_file_bytes += static_cast<std::uint64_t>(row.size);
    const ManifestEntry* entry = row_entries[i];
    if (entry == nullptr || entry->manifest_file_index >= files.size()) {
      builder->unknown_row(row);
      continue;
    }
    const File& file = files[entry->manifest_file_index];
    gen.existing_target_chunk_count += file.chunk_ids.size();
    if (!entry->update_selected) plan.selected_file_bytes += static_cast<std::uint64_t>(row.size);
    if (!row.symlink.empty() != file.is_symlink()) {
      builder->remove_row(row);  // a link where a file belongs, or the reverse
      continue;
    }
    gen.existing_files.push_back(ExistingFileEntry{
        .file_id = to_unsigned(row.path_id),
        .size = row.size,
        .permissions = static_cast<std::uint32_t>(row.permissions),
        .file_chunk_pairs = {},
        .symlink = row.symlink,
        .file_type = static_cast<std::int32_t>(row.type),
        .timestamp_ns = file.timestamp == 0 ? 0 : file_time_to_unix_ns(row.timestamp),
        .manifest_file_index = entry->manifest_file_index,
    });
  }
  if (auto done = builder->finish(); !done) return done;
  // The verification hands its rows over in unsigned path id order, the
  // database in signed order: then the unsigned order is the same list with
  // the negative ids moved to its end, a rotation instead of a sort.
  auto& existing = gen.existing_files;
  const auto signed_less = [](const ExistingFileEntry& a, const ExistingFileEntry& b) {
    return to_signed(a.file_id) < to_signed(b.file_id);
  };
  const auto unsigned_less = [](const ExistingFileEntry& a, const ExistingFileEntry& b) { return a.file_id < b.file_id; };
  if (std::is_sorted(existing.begin(), existing.end(), unsigned_less)) {
    // Already in place.
  } else if (std::is_sorted(existing.begin(), existing.end(), signed_less)) {
    const auto non_negative = std::partition_point(existing.begin(), existing.end(),
                                                   [](const ExistingFileEntry& e) { return to_signed(e.file_id) < 0; });
    std::rotate(existing.begin(), non_negative, existing.end());
  } else {
    std::sort(existing.begin(), existing.end(), unsigned_less);
  }
  std::vector<std::uint64_t> ids;
  ids.reserve(gen.existing_files.size());
  for (const ExistingFileEntry& e : gen.existing_files) ids.push_back(e.file_id);
  gen.existing_lookup = std::make_shared<const IdIndex>(ids, gen.keys.next());
  return {};
}

// The rows' runs of installed files, then each run copied to its place in
// the flat list, the runs laid out in manifest file order: the passes after
// this one walk the targets in that order, and so read the list front to
// back instead of at random. False when a path's rows turn out not to be
// one run (nothing the pass did is kept by the caller then).
PatcherResult<bool> gather_file_chunks(Generation& gen, const std::vector<database::SourceChunkRow>& rows) {
  gen.existing_pairs.clear();
  for (ExistingFileEntry& e : gen.existing_files) e.file_chunk_pairs = {};
  struct Run {
    std::size_t first_row = 0;
    std::size_t rows = 0;
    std::size_t place = 0;  // of its first pair in the flat list
    ExistingFileEntry* file = nullptr;
  };
  std::vector<Run> runs;
  runs.reserve(gen.existing_files.size());
  // Each new path's installed-file lookup reads a slot of the file lookup and
  // then the entry it names: the slot is asked for kAhead rows early, the
  // entry kAhead / 2 rows early, when the slot has arrived.
  constexpr std::size_t kAhead = 64;
  const IdIndex* lookup = gen.existing_lookup.get();
  auto starts_path = [&rows](std::size_t at) { return at == 0 || rows[at].path_id != rows[at - 1].path_id; };
  std::size_t total = 0;
  ExistingFileEntry* current = nullptr;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i % 1024 == 0 && gen.cancelled()) return std::unexpected(PatcherError::cancelled());
    if (lookup != nullptr) {
      if (i + kAhead < rows.size() && starts_path(i + kAhead)) lookup->prefetch(to_unsigned(rows[i + kAhead].path_id));
      if (const std::size_t near = i + kAhead / 2; near < rows.size() && starts_path(near)) {
        if (const auto at = lookup->find(to_unsigned(rows[near].path_id)); at && *at < gen.existing_files.size()) {
          __builtin_prefetch(&gen.existing_files[*at]);
        }
      }
    }
    if (starts_path(i)) {
      auto index = gen.existing_index(to_unsigned(rows[i].path_id));
      current = index ? &gen.existing_files[*index] : nullptr;
      if (current != nullptr) {
        // A mark until the runs are placed: one run per path.
        static constexpr ExistingFileChunkPair kSeen{};
        if (current->file_chunk_pairs.data() != nullptr) return false;
        current->file_chunk_pairs = std::span(&kSeen, 0);
        runs.push_back(Run{i, 0, 0, current});
      }
    }
    if (current != nullptr) {
      ++runs.back().rows;
      ++total;
    }
  }
  // The places: runs by manifest file index, counted out through one slot
  // per manifest file (each installed file has its own); should two runs
  // ever name one manifest file, they are sorted instead, earlier row first.
  constexpr std::size_t kNoRun = SIZE_MAX;
  std::vector<std::size_t> order;
  order.reserve(runs.size());
  {
    std::vector<std::size_t> run_of(gen.manifest().files.size(), kNoRun);
    bool distinct = true;
    for (std::size_t k = 0; k < runs.size() && distinct; ++k) {
      const std::uint64_t index = runs[k].file->manifest_file_index;
      distinct = index < run_of.size() && run_of[index] == kNoRun;
      if (distinct) run_of[index] = k;
    }
    if (distinct) {
      for (const std::size_t k : run_of) {
        if (k != kNoRun) order.push_back(k);
      }
    } else {
      for (std::size_t k = 0; k < runs.size(); ++k) order.push_back(k);
      std::stable_sort(order.begin(), order.end(), [&runs](std::size_t a, std::size_t b) {
        return runs[a].file->manifest_file_index < runs[b].file->manifest_file_index;
      });
    }
  }
  std::size_t place = 0;
  for (const std::size_t k : order) {
    runs[k].place = place;
    place += runs[k].rows;
  }
  reserve_huge(gen.existing_pairs, total);
  gen.existing_pairs.resize(total);
  // Rows read in order; each run written to its place, whose lines are
  // asked for kPlaceAhead runs early.
  constexpr std::size_t kPlaceAhead = 8;
  auto claim_place = [&](std::size_t k) {
    if (k >= runs.size()) return;
    const auto* bytes = reinterpret_cast<const char*>(gen.existing_pairs.data() + runs[k].place);
    const std::size_t length = runs[k].rows * sizeof(ExistingFileChunkPair);
    for (std::size_t at = 0; at < length; at += 64) __builtin_prefetch(bytes + at, 1);
    if (length != 0) __builtin_prefetch(bytes + length - 1, 1);
  };
  for (std::size_t k = 0; k < kPlaceAhead; ++k) claim_place(k);
  for (std::size_t k = 0; k < runs.size(); ++k) {
    if (k % 1024 == 0 && gen.cancelled()) return std::unexpected(PatcherError::cancelled());
    claim_place(k + kPlaceAhead);
    const Run& run = runs[k];
    ExistingFileChunkPair* out = gen.existing_pairs.data() + run.place;
    for (std::size_t r = 0; r < run.rows; ++r) {
      const database::SourceChunkRow& row = rows[run.first_row + r];
      out[r] = {to_unsigned(row.offset), to_unsigned(row.id)};
    }
    run.file->file_chunk_pairs = std::span(gen.existing_pairs).subspan(run.place, run.rows);
  }
  return true;
}

PatcherResult<void> materialize_file_chunks(Generation& gen, std::vector<database::SourceChunkRow> rows) {
  log::Span span(log::Level::Info, "patcher::patch::planner::source_files", "PatchPlanner::MaterializeFileChunks");
  auto gathered = gather_file_chunks(gen, rows);
  if (!gathered) return std::unexpected(std::move(gathered.error()));
  if (!*gathered) {
    // The rows of some path come apart: brought together, each path's rows
    // in the order they came, they make the same lists.
    std::stable_sort(rows.begin(), rows.end(), [](const database::SourceChunkRow& a, const database::SourceChunkRow& b) {
      return a.path_id < b.path_id;
    });
    gathered = gather_file_chunks(gen, rows);
    if (!gathered) return std::unexpected(std::move(gathered.error()));
    if (!*gathered) return std::unexpected(PatcherError::invalid_state("stored chunks of a file are not in one run"));
  }
  gen.source_rows = std::move(rows);
  gen.source_index.clear();
  return {};
}

}  // namespace

const ExistingFileEntry* Generation::find_existing(std::uint64_t path_id) const {
  auto index = existing_index(path_id);
  return index ? &existing_files[*index] : nullptr;
}

std::optional<std::size_t> Generation::existing_index(std::uint64_t path_id) const {
  if (existing_lookup) {
    const auto at = existing_lookup->find(path_id);
    if (!at) return std::nullopt;
    if (*at < existing_files.size() && existing_files[*at].file_id == path_id) return at;
  }
  auto it = std::lower_bound(existing_files.begin(), existing_files.end(), path_id,
                             [](const ExistingFileEntry& e, std::uint64_t v) { return e.file_id < v; });
  if (it == existing_files.end() || it->file_id != path_id) return std::nullopt;
  return static_cast<std::size_t>(it - existing_files.begin());
}

PatcherResult<void> materialize(Generation& gen, PatchPlan& plan, database::PlanningInputSnapshot snapshot) {
  log::Span span(log::Level::Info, "patcher::patch::planner::input", "materialize");
  static const std::vector<database::FileRow> kNoRows;
  const std::vector<database::FileRow>& rows = snapshot.files.rows ? *snapshot.files.rows : kNoRows;
  if (auto found = find_existing_files(gen, plan, rows); !found) return found;
  auto chunks = materialize_file_chunks(gen, std::move(snapshot.source_chunks));
  snapshot.files = {};
  return chunks;
}

}  // namespace patcher::patch::planner
