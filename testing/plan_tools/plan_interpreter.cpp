/*
 * Replays a patch plan on an install held in memory and returns the resulting install, or a
 * message for the first step that does not hold. Removals run first, then one file plan at a time,
 * picked from those no longer waiting for another. The phases share the install being changed, a
 * cache of chunk bytes with their remaining reads, and the set of chunks already downloaded. Bytes
 * read from a file are compared with what chunk_bytes gives for that id, and downloads take their
 * content from the same function.
 */
#include "testing/plan_tools/plan_interpreter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "patcher/patch/manifest/paths.hpp"

namespace plan_tools {

namespace pp = patcher::patch;
using pp::planner::ChunkSourceKind;
using pp::planner::PatchPlan;

namespace {

using Failure = std::unexpected<std::string>;

// Bytes of one chunk together with the number of cache reads still owed to it; the entry is erased
// when that number reaches zero.
struct CachedChunk {
  std::string bytes;
  std::uint32_t remaining = 0;
};

class Interpreter {
 public:
  Interpreter(const PatchPlan& plan, const pp::PatchManifestReader& target, MemInstall install)
      : plan_(plan), target_(target), paths_(target), install_(std::move(install)),
        downloads_(plan.download_chunk_ids.begin(), plan.download_chunk_ids.end()) {}

  // Removals must come first because file plans may read chunks that only a removed file held. The
  // install is moved out at the end, so an Interpreter serves a single run.
  std::expected<MemInstall, std::string> run(RunOrder order) {
    if (auto removed = remove_phase(); !removed) return Failure(removed.error());
    if (auto written = write_phase(order); !written) return Failure(written.error());
    return std::move(install_);
  }

 private:
  // Gives 0 when the plan has no chunk index or the index does not know the id.
  std::uint32_t chunk_size(std::uint64_t chunk_id) const {
    const auto* entry = plan_.chunk_index ? plan_.chunk_index->find(static_cast<std::int64_t>(chunk_id)) : nullptr;
    return entry ? static_cast<std::uint32_t>(entry->uncompressed_size) : 0;
  }

  // The bytes of `chunk_id` at `offset` of `bytes`, checked.
  std::expected<std::string, std::string> read(const std::string& what, const std::string& bytes, std::uint64_t offset,
                                               std::uint64_t chunk_id) const {
    const std::uint32_t size = chunk_size(chunk_id);
    // The offset is tested first so that the unsigned subtraction cannot wrap. With 100 bytes,
    // offset 90 and size 16, only 10 bytes are left and the read fails.
    if (offset > bytes.size() || bytes.size() - offset < size) {
      return Failure(fmt::format("read of {} bytes at {} of {} ({} bytes long) for chunk {:016X}", size, offset, what,
                                 bytes.size(), chunk_id));
    }
    std::string piece = bytes.substr(offset, size);
    if (piece != chunk_bytes(chunk_id, size)) {
      return Failure(fmt::format("bytes at {} of {} are not chunk {:016X}", offset, what, chunk_id));
    }
    return piece;
  }

  // Reads an owned chunk out of an installed file into the cache.
  std::expected<void, std::string> cache_from_file(const MemFile& file, const pp::planner::ChunkRefRecord& ref) {
    // Takes the first record of the chunk if the file holds it several times. The lookup uses the
    // file's own chunk records, since an ownership record gives the id and the read count but no
    // offset here.
    auto record = std::find_if(file.chunks.begin(), file.chunks.end(),
                               [&](const ChunkRecord& r) { return r.chunk_id == ref.chunk_id; });
    if (record == file.chunks.end()) {
      return Failure(fmt::format("{} owns chunk {:016X} but does not hold it", file.path, ref.chunk_id));
    }
    auto bytes = read(file.path, file.bytes, record->offset, ref.chunk_id);
    if (!bytes) return Failure(bytes.error());
    cache_[ref.chunk_id] = CachedChunk{std::move(*bytes), ref.ref_count};
    return {};
  }

  // Works in two passes: files are erased after their owned chunks are cached, and only then are
  // directories checked, so a directory may be listed before the files inside it. Directories are
  // not stored in the install, so removing one changes nothing and only has to prove that no file
  // is left below it.
  std::expected<void, std::string> remove_phase() {
    for (const auto& remove : plan_.remove_plans) {
      if (plan_.is_directory_removal(remove)) continue;
      auto it = install_.find(remove.target);
      if (it == install_.end()) return Failure(fmt::format("removal of missing file {:016X}", remove.target));
      // Widened to 64 bits so that the sum of two 32-bit values cannot wrap past the bounds check.
      if (std::uint64_t{remove.chunk_ref_start} + remove.chunk_ref_count > plan_.chunk_ref_records.size()) {
        return Failure("remove plan chunk ref range out of bounds");
      }
      for (std::uint32_t k = 0; k < remove.chunk_ref_count; ++k) {
        if (auto cached = cache_from_file(it->second, plan_.chunk_ref_records[remove.chunk_ref_start + k]); !cached) {
          return cached;
        }
      }
      install_.erase(it);
    }
    for (std::size_t i = 0; i < plan_.remove_plans.size(); ++i) {
      const auto& remove = plan_.remove_plans[i];
      if (!plan_.is_directory_removal(remove)) continue;
      std::string path;
      // For a directory removal the target is an index into the directory table. The walk goes up
      // through the parents until a negative index and puts each name in front: "c", then "b/c",
      // then "a/b/c".
      for (std::int64_t d = static_cast<std::int64_t>(remove.target); d >= 0;
           d = plan_.directories[static_cast<std::size_t>(d)].parent_index) {
        if (static_cast<std::size_t>(d) >= plan_.directories.size()) return Failure("directory parent out of range");
        path = path.empty() ? plan_.directories[d].name : plan_.directories[d].name + "/" + path;
      }
      for (const auto& [id, file] : install_) {
        // The added slash keeps a sibling with the same beginning apart: removing "data" must not
        // trip over "database/x".
        if (file.path.starts_with(path + "/")) {
          return Failure(fmt::format("directory {} removed while it holds {}", path, file.path));
        }
      }
    }
    return {};
  }

  // A plan's dependency list names the path ids that wait for it, not the ones it waits for. If A
  // and C both list B, waits[B] starts at 2 and B becomes ready only after both have been applied.
  std::expected<void, std::string> write_phase(RunOrder order) {
    const auto& plans = plan_.file_plans;
    std::map<std::uint64_t, std::size_t> waits;
    for (const auto& fp : plans) {
      if (std::uint64_t{fp.dependency_start} + fp.dependency_count > plan_.dependency_path_ids.size()) {
        return Failure("dependency range out of bounds");
      }
      for (std::uint32_t k = 0; k < fp.dependency_count; ++k) ++waits[plan_.dependency_path_ids[fp.dependency_start + k]];
    }
    std::vector<bool> ran(plans.size(), false);
    for (std::size_t done = 0; done < plans.size(); ++done) {
      std::optional<std::size_t> pick;
      for (std::size_t i = 0; i < plans.size(); ++i) {
        // A path id that no list names has no entry yet; the lookup creates it as 0, which means
        // ready.
        if (ran[i] || waits[plans[i].path_id] != 0) continue;
        pick = i;
        // Without this break the scan goes on and pick ends at the last ready plan, which is what
        // LatestReady asks for.
        if (order == RunOrder::PlanOrder) break;
      }
      // Plans are left but none is ready, so they block each other, or one lists itself.
      if (!pick) return Failure("file plans wait for each other in a cycle");
      ran[*pick] = true;
      if (auto applied = apply(plans[*pick]); !applied) return applied;
      const auto& fp = plans[*pick];
      // Waiting plans are released only after the apply succeeded, because they may overwrite
      // files this plan has just read.
      for (std::uint32_t k = 0; k < fp.dependency_count; ++k) --waits[plan_.dependency_path_ids[fp.dependency_start + k]];
    }
    return {};
  }

  // Builds the new file in a separate buffer and puts it into the install at the very end. The
  // order inside matters: sort out owned chunks, cache those held by the old file, then run the
  // slices.
  std::expected<void, std::string> apply(const pp::planner::FilePlan& fp) {
    const auto* files = target_.files();
    if (files == nullptr || fp.manifest_file_index >= files->size()) return Failure("file plan manifest index out of range");
    const pp::File& file = (*files)[fp.manifest_file_index];
    auto path = paths_.file_path(file);
    if (!path) return Failure("file plan path cannot be built");
    std::optional<MemFile> old;
    if (auto it = install_.find(fp.path_id); it != install_.end()) old = it->second;

    // Collected before the ownership records are read: an owned chunk that this plan downloads
    // itself cannot be expected in the old file, so take() caches it on arrival instead.
    std::set<std::uint64_t> downloads_here;
    for (std::uint32_t s = 0; s < fp.slice_count; ++s) {
      const auto& slice = plan_.slice_plans.at(fp.slice_start + s);
      for (std::uint32_t e = 0; e < slice.chunk_entry_count; ++e) {
        const auto& entry = plan_.chunk_entries.at(slice.chunk_entry_start + e);
        if (entry.source == pp::planner::kSourceDownload) downloads_here.insert(entry.chunk_id);
      }
    }
    std::map<std::uint64_t, std::uint32_t> owned_downloads;
    if (std::uint64_t{fp.chunk_ref_start} + fp.chunk_ref_count > plan_.chunk_ref_records.size()) {
      return Failure("file plan chunk ref range out of bounds");
    }
    for (std::uint32_t k = 0; k < fp.chunk_ref_count; ++k) {
      const auto& ref = plan_.chunk_ref_records[fp.chunk_ref_start + k];
      if (downloads_here.contains(ref.chunk_id)) {
        owned_downloads[ref.chunk_id] = ref.ref_count;
      } else if (!old) {
        return Failure(fmt::format("{} owns chunk {:016X} but has no installed file", *path, ref.chunk_id));
      } else if (auto cached = cache_from_file(*old, ref); !cached) {
        return cached;
      }
    }

    // Starting from the installed bytes keeps the regions that no slice covers.
    std::string content = old ? old->bytes : std::string();
    for (std::uint32_t s = 0; s < fp.slice_count; ++s) {
      const auto& slice = plan_.slice_plans.at(fp.slice_start + s);
      // The slice is gathered here first, so an entry reading from the file itself sees the bytes
      // from before this slice, but already sees those of earlier slices.
      std::string written;
      for (std::uint32_t e = 0; e < slice.chunk_entry_count; ++e) {
        const auto& entry = plan_.chunk_entries.at(slice.chunk_entry_start + e);
        auto piece = take(entry, fp.path_id, *path, content, owned_downloads);
        if (!piece) return Failure(piece.error());
        written += *piece;
      }
      if (written.size() != slice.length) return Failure(fmt::format("{}: slice length differs from its entries", *path));
      // Grows the buffer when a slice ends past it: with 100 bytes, a slice at 120 of length 30
      // makes it 150, and bytes 100 to 119 are zero until something writes them.
      if (content.size() < slice.offset + written.size()) content.resize(slice.offset + written.size());
      content.replace(slice.offset, written.size(), written);
    }
    // Cuts off the old tail when the target is shorter, for example from 500 bytes to 300.
    content.resize(file.size);

    MemFile updated;
    updated.path = *path;
    updated.bytes = std::move(content);
    updated.symlink = file.symlink_target.value_or("");
    updated.timestamp = to_file_time(file.timestamp);
    // Bit 0 is executable and bit 1 read-only, so a file that is both gets 3.
    updated.permissions = (file.executable ? 1 : 0) | (file.read_only ? 2 : 0);
    // Chunk offsets are running sums of the sizes: chunks of 10, 20 and 30 bytes start at 0, 10
    // and 30.
    std::uint64_t offset = 0;
    for (std::int64_t id : file.chunk_ids) {
      updated.chunks.push_back({offset, static_cast<std::uint64_t>(id)});
      offset += chunk_size(static_cast<std::uint64_t>(id));
    }
    install_[fp.path_id] = std::move(updated);
    return {};
  }

  // Resolves one entry to its bytes and updates the bookkeeping: a download is marked as used, and
  // a cache read uses up one of the counted reads.
  std::expected<std::string, std::string> take(const pp::planner::PlanChunkEntry& entry, std::uint64_t own_path_id,
                                               const std::string& own_path, const std::string& own_content,
                                               const std::map<std::uint64_t, std::uint32_t>& owned_downloads) {
    switch (pp::planner::source_kind(entry.source)) {
      case ChunkSourceKind::Download: {
        if (!downloads_.contains(entry.chunk_id)) return Failure(fmt::format("chunk {:016X} is not a download", entry.chunk_id));
        // The insert reports false for an id seen before, in this plan or an earlier one; later
        // uses have to come from the cache or a file.
        if (!downloaded_.insert(entry.chunk_id).second) {
          return Failure(fmt::format("chunk {:016X} downloaded twice", entry.chunk_id));
        }
        std::string bytes = chunk_bytes(entry.chunk_id, entry.size);
        if (auto owned = owned_downloads.find(entry.chunk_id); owned != owned_downloads.end()) {
          // The owner's count covers the later cache reads, not this first use.
          cache_[entry.chunk_id] = CachedChunk{bytes, owned->second};
        }
        return bytes;
      }
      case ChunkSourceKind::Cache: {
        auto it = cache_.find(entry.chunk_id);
        if (it == cache_.end() || it->second.remaining == 0) {
          return Failure(fmt::format("{}: chunk {:016X} read from the cache before anyone put it there", own_path,
                                     entry.chunk_id));
        }
        std::string bytes = it->second.bytes;
        // With a count of 2 the first read leaves 1, the second erases the entry and a third
        // fails. The bytes are copied beforehand because erasing invalidates the iterator.
        if (--it->second.remaining == 0) cache_.erase(it);
        return bytes;
      }
      case ChunkSourceKind::Internal: {
        if (entry.source >= plan_.internal_chunk_sources.size()) return Failure("internal source out of range");
        const auto& source = plan_.internal_chunk_sources[entry.source];
        // The file's own bytes come from the buffer under construction, since install_ still holds
        // the version from before this plan.
        if (source.path_id == own_path_id) return read(own_path, own_content, source.offset, entry.chunk_id);
        auto it = install_.find(source.path_id);
        if (it == install_.end()) {
          return Failure(fmt::format("{}: chunk {:016X} read from missing file {:016X}", own_path, entry.chunk_id,
                                     source.path_id));
        }
        return read(it->second.path, it->second.bytes, source.offset, entry.chunk_id);
      }
      case ChunkSourceKind::Invalid:
        break;
    }
    return Failure(fmt::format("invalid chunk source {}", entry.source));
  }

  // The plan and the manifest are held by reference and must outlive the interpreter.
  const PatchPlan& plan_;
  const pp::PatchManifestReader& target_;
  pp::ManifestPaths paths_;
  MemInstall install_;
  std::set<std::uint64_t> downloads_;
  // Spans all file plans, so a repeated download is caught across files too.
  std::set<std::uint64_t> downloaded_;
  std::map<std::uint64_t, CachedChunk> cache_;
};

}  // namespace

std::expected<MemInstall, std::string> interpret_plan(const PatchPlan& plan, const pp::PatchManifestReader& target,
                                                      MemInstall install, RunOrder order) {
  Interpreter interpreter(plan, target, std::move(install));
  return interpreter.run(order);
}

}  // namespace plan_tools
