// patcher_tool manifest dump FILE [--public-key KEY.der] [--size-limit N]
// Loads a release manifest as the agent's decode job does and prints it as
// one JSON document. Without --public-key the signature is not checked.

#include <fmt/format.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "patcher/patch/manifest/cpu_task.hpp"
#include "patcher/patch/manifest/file_io.hpp"
#include "patcher/patch/manifest/paths.hpp"
#include "patcher/patch/manifest/public_key.hpp"
#include "patcher/tool/commands.hpp"
#include "patcher/tool/error_output.hpp"

namespace patcher::tool {

namespace {

using patcher::patch::PatcherError;
using patcher::patch::PatcherResult;
using Json = nlohmann::ordered_json;

// Two lowercase digits per byte with the leading zero kept, so the bytes 0a ff give "0aff"; no
// bytes give an empty string.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Turns the decoded manifest into one JSON object. Json is the ordered kind, so keys print in the
// order they are written here. The first file or directory whose path cannot be resolved ends the
// whole conversion with that error, so a partial document is never returned.
PatcherResult<Json> manifest_json(const patcher::patch::PatchManifestReader& reader) {
  const auto& m = reader.manifest();
  patcher::patch::ManifestPaths paths(reader);
  // Each list starts as an explicit array, so an empty one prints as [] and not null. It also
  // makes push_back add a two-pair brace list as a new object.
  Json bundles = Json::array();
  for (const auto& b : m.bundles) {
    Json chunks = Json::array();
    for (const auto& c : b.chunks) {
      chunks.push_back({{"id", c.id}, {"compressed_size", c.compressed_size}, {"uncompressed_size", c.uncompressed_size}});
    }
    bundles.push_back({{"id", b.id}, {"endpoint_group_id", b.endpoint_group_id}, {"chunks", std::move(chunks)}});
  }
  Json tags = Json::array();
  for (const auto& t : m.tags) tags.push_back({{"id", t.id}, {"name", t.name}});
  Json files = Json::array();
  for (const auto& f : m.files) {
    auto path = paths.file_path(f);
    if (!path) return std::unexpected(std::move(path.error()));
    // Both branches for symlink_target are wrapped in Json because the conditional operator needs
    // one common type; a file without a target prints null.
    files.push_back({{"id", f.id},
                     {"directory_id", f.directory_id},
                     {"size", f.size},
                     {"name", f.name},
                     {"tags", f.tags},
                     {"is_symlink_directory", f.is_symlink_directory},
                     {"chunk_ids", f.chunk_ids},
                     {"executable", f.executable},
                     {"symlink_target", f.symlink_target ? Json(*f.symlink_target) : Json(nullptr)},
                     {"key_id", f.key_id},
                     {"chunking_parameter_set_id", f.chunking_parameter_set_id},
                     {"file_type", f.file_type},
                     {"read_only", f.read_only},
                     {"timestamp", f.timestamp},
                     {"path", *path}});
  }
  Json directories = Json::array();
  for (const auto& d : m.directories) {
    // Two layers to unwrap: the outer result carries an error and stops the dump, while an empty
    // inner optional is a valid answer and prints as a null path.
    auto path = paths.directory_path(d.id);
    if (!path) return std::unexpected(std::move(path.error()));
    directories.push_back({{"id", d.id},
                           {"parent_id", d.parent_id},
                           {"name", d.name},
                           {"path", *path ? Json(**path) : Json(nullptr)}});
  }
  Json keys = Json::array();
  // Key data is raw bytes, which a JSON string cannot hold unless they are valid UTF-8, hence the
  // hex form.
  for (const auto& k : m.keys) keys.push_back({{"id", k.id}, {"data", hex(k.data)}});
  Json params = Json::array();
  for (const auto& c : m.chunking_parameters) {
    params.push_back({{"id", c.id},
                      {"version", c.version},
                      {"min_chunk_size", c.min_chunk_size},
                      {"chunk_size", c.chunk_size},
                      {"max_chunk_size", c.max_chunk_size}});
  }
  return Json{{"bundles", std::move(bundles)}, {"tags", std::move(tags)},       {"files", std::move(files)},
              {"directories", std::move(directories)}, {"keys", std::move(keys)}, {"chunking_parameters", std::move(params)}};
}

// Loads the optional key, reads the file, decodes it and joins header and body into one document;
// the first failing step returns its error. The added context tells the steps apart: "reading
// manifest" for file access, "loading manifest" for decoding and path building. Key errors pass
// through unchanged.
PatcherResult<Json> dump(const std::string& file, const std::optional<std::string>& key_file, std::uint64_t size_limit) {
  patcher::patch::ManifestDecodeInput input;
  input.size_limit = size_limit;
  // Without a key file, input.public_key keeps its default.
  if (key_file) {
    auto key = patcher::patch::load_manifest_public_key(*key_file);
    if (!key) return std::unexpected(std::move(key.error()));
    input.public_key = std::move(*key);
  }
  auto bytes = patcher::patch::manifest_reader::read_file_bytes(file);
  if (!bytes) return std::unexpected(PatcherError::with_context("reading manifest " + file, std::move(bytes.error())));
  input.bytes = std::move(*bytes);

  runtime::BlockingPool pool(2);
  // input is moved into the call, so nothing below may use it.
  auto reader = patcher::patch::ManifestCpuTask::RunSync(pool, std::move(input), runtime::CancellationToken{});
  if (!reader) return std::unexpected(PatcherError::with_context("loading manifest " + file, std::move(reader.error())));
  auto manifest = manifest_json(*reader);
  if (!manifest) return std::unexpected(PatcherError::with_context("loading manifest " + file, std::move(manifest.error())));
  // A reference obtained through the reader, which therefore has to stay alive until the header
  // object is built.
  const auto& h = reader->header();
  // The id is a string of 16 uppercase digits, so 0x1A prints as "000000000000001A"; it stays
  // exact even in JSON readers that hold numbers as doubles. "signed" reports what the header
  // says, not that a signature was verified: it does not depend on whether a key was given.
  Json header{{"manifest_id", fmt::format("{:016X}", h.manifest_id)},
              {"body_offset", h.body_offset},
              {"body_length", h.body_length},
              {"uncompressed_size", h.uncompressed_size},
              {"signed", h.is_signed()}};
  return Json{{"header", std::move(header)}, {"manifest", std::move(*manifest)}};
}

}  // namespace

void add_manifest_commands(CLI::App& app, int& exit_code) {
  auto* manifest = app.add_subcommand("manifest", "Release manifest files");
  manifest->require_subcommand(1);
  auto* dump_cmd = manifest->add_subcommand("dump", "Load a manifest file and print it as JSON");
  // public_key stays empty unless the option is given, which is how dump tells whether there is a
  // key to load.
  struct Options {
    std::string file;
    std::optional<std::string> public_key;
    std::uint64_t size_limit = 0;
  };
  // The options are bound to these fields by reference and filled during parsing, after this
  // function has returned. The callback's copy of the shared_ptr keeps them alive.
  auto options = std::make_shared<Options>();
  dump_cmd->add_option("FILE", options->file, "Manifest file")->required();
  dump_cmd->add_option("--public-key", options->public_key, "RSA public key (PKCS#1 DER) that must verify the file");
  dump_cmd->add_option("--size-limit", options->size_limit, "Largest accepted uncompressed size (0: none)");
  dump_cmd->callback([options, &exit_code] {
    // The document is complete before anything is printed, so a failure leaves standard output
    // empty.
    auto json = dump(options->file, options->public_key, options->size_limit);
    if (!json) {
      exit_code = report_failure(json.error());
      return;
    }
    std::cout << json->dump(2) << '\n';
    exit_code = 0;
  });
}

}  // namespace patcher::tool
