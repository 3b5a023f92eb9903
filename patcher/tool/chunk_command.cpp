// patcher_tool chunk: cut a local file the way the rechunker does and print
// one JSON object per chunk, so boundaries and ids can be compared with a
// manifest by hand.

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "patcher-chunker/chunker/chunker.hpp"
#include "patcher-chunker/chunker/cpu_features.hpp"
#include "patcher-chunker/chunker/digest_workers.hpp"
#include "patcher-chunker/file_types/unreal_pak/pak_index.hpp"
#include "patcher/patch/repairer/file_source.hpp"
#include "patcher/tool/commands.hpp"
#include "patcher/tool/error_output.hpp"

namespace patcher::tool {

namespace {

using patcher_chunker::PatchChunkerError;

struct ChunkOptions {
  std::string file;
  unsigned version = 0;
  std::uint32_t min = 0, avg = 0, max = 0;
  std::string file_type = "0";
  std::optional<std::uint32_t> simd_level;
  std::optional<std::string> pak_key_hex;
  std::optional<unsigned> digest_threads;
};

// The manifest's file-type code, given as a number or by name.
std::optional<std::uint8_t> parse_file_type(const std::string& text) {
  static const std::pair<const char*, std::uint8_t> kNames[] = {
      {"generic", 0}, {"pak", 1}, {"unreal-pak", 1}, {"pe", 3},    {"elf", 4},        {"macho", 5},
      {"unity", 6},   {"riff", 7}, {"wwise", 8},     {"wwise-pack", 9},
  };
  for (const auto& [name, code] : kNames) {
    if (text == name) return code;
  }
  if (text.empty() || text.size() > 3 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  unsigned value = static_cast<unsigned>(std::stoul(text));
  if (value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

int run_chunk(const ChunkOptions& opts) {
  auto fail = [&](PatchChunkerError e) {
    return report_failure(std::move(e).with_context(fmt::format("Failed to chunk {}", opts.file)));
  };
  const std::uint32_t best = patcher_chunker::highest_simd_level();
  // The rechunker's choice unless told otherwise; a level above what the
  // processor has would run instructions it does not know.
  std::uint32_t level = opts.simd_level.value_or(opts.version >= 4 ? best : 1);
  if (level < 1 || level > best) {
    return fail(PatchChunkerError::invalid_state(
        fmt::format("SIMD level {} not supported by this processor (highest {})", level, best)));
  }
  auto file_type = parse_file_type(opts.file_type);
  if (!file_type) {
    return fail(PatchChunkerError::invalid_data(fmt::format("Unknown file type \"{}\"", opts.file_type)));
  }
  std::shared_ptr<const std::string> pak_key;
  if (opts.pak_key_hex) {
    auto key = patcher_chunker::file_types::unreal_pak::parse_key_hex(*opts.pak_key_hex);
    if (!key) return fail(PatchChunkerError::invalid_data(key.error()));
    pak_key = std::move(*key);
  }
  auto file = patcher::patch::repairer::FileSystemSource::open(platform::posix_file_system(), opts.file);
  if (!file) return fail(std::move(file.error()));
  auto size = file->size();
  if (!size) return fail(std::move(size.error()));

  patcher_chunker::PatchChunkerContext ctx;
  ctx.chunking_version = std::uint8_t(opts.version);
  ctx.hash_kind = std::uint8_t(opts.version);
  ctx.min_chunk_len = opts.min;
  ctx.avg_chunk_len = opts.avg;
  ctx.max_chunk_len = opts.max;
  ctx.scan_alignment = 32;
  ctx.simd_level = level;
  if (pak_key) ctx.pak_key = pak_key;
  const std::uint64_t read_len = std::max<std::uint64_t>(opts.max, 4194304);
  // By default each chunk is hashed on this thread right after its cut, while
  // it is still in this core's cache: on a busy machine handing windows to
  // other threads costs more processor time (the data crosses caches) than
  // the overlap saves. Digest threads pay off only with idle cores.
  const unsigned threads = opts.digest_threads.value_or(0);
  std::optional<patcher_chunker::DigestWorkers> workers;
  patcher_chunker::PatchChunkerReadSettings settings{read_len, read_len};
  if (threads > 0) settings.digest_workers = &workers.emplace(threads);
  // Alone, this thread would also spend a fifth of its time in the kernel's
  // copies out of the page cache and an eighth in the boundary scan: both run
  // on a thread of their own while this one hashes. Setting up that thread
  // and its buffer costs about as much as the overlap saves on some 16 MiB,
  // so smaller files are read on this thread alone. The digest threads
  // already read beside the scan.
  if (threads == 0) settings.scan_ahead_from = 16ull << 20;

  auto stream = patcher_chunker::PatchChunker::ChunkFileRange(settings, ctx, *file, *file_type, 0, *size);
  std::string out;
  while (auto item = stream.next()) {
    if (!*item) {
      std::cout << out << std::flush;
      return fail(std::move(item->error()));
    }
    // Formatted straight into the output, by code made for this one format.
    fmt::format_to(std::back_inserter(out), FMT_COMPILE("{{\"offset\": {}, \"length\": {}, \"id\": {}}}\n"),
                   (*item)->offset, (*item)->length, (*item)->id);
    if (out.size() > 65536) {
      std::cout << out;
      out.clear();
    }
  }
  std::cout << out << std::flush;
  return 0;
}

}  // namespace

void add_chunk_commands(CLI::App& app, int& exit_code) {
  auto opts = std::make_shared<ChunkOptions>();
  auto* cmd = app.add_subcommand("chunk", "Cut a file into content-defined chunks and print them as JSON lines");
  cmd->add_option("FILE", opts->file, "File to chunk")->required();
  cmd->add_option("--version", opts->version, "Chunking version (also the digest kind)")
      ->required()
      ->check(CLI::Range(0, 255));
  cmd->add_option("--min", opts->min, "Smallest chunk length")->required();
  cmd->add_option("--avg", opts->avg, "Average chunk length")->required();
  cmd->add_option("--max", opts->max, "Largest chunk length")->required();
  cmd->add_option("--file-type", opts->file_type,
                  "Manifest file-type code or name (generic, pak, pe, elf, macho, unity, riff, wwise, wwise-pack)");
  cmd->add_option("--pak-key", opts->pak_key_hex, "AES-256 key of encrypted pak indexes, 64 hexadecimal digits");
  cmd->add_option("--simd-level", opts->simd_level, "Boundary scanner level 1-4 (default: as the rechunker picks)");
  cmd->add_option("--digest-threads", opts->digest_threads,
                  "Threads reading and hashing beside the scan (default 0: large files are read and cut on one more thread)")
      ->check(CLI::Range(0, 64));
  cmd->callback([opts, &exit_code] { exit_code = run_chunk(*opts); });
}

}  // namespace patcher::tool
