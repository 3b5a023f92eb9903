// Turns the interface's build folder into the launcher's asset table: every
// file as one Brotli stream, the script hashes the pages' policy needs, and
// the application icon decoded to RGBA. Writes a C++ index and one blob that
// the index takes into the program image with .incbin.
//
//   asset_table_gen --input renderer/build/client --icon app-icon.png --output-dir DIR
#include <brotli/encode.h>
#include <gumbo.h>
#include <png.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "launcher/context/script_hash.hpp"
#include "runtime/error.hpp"

namespace fs = std::filesystem;
using runtime::Error;
using runtime::Result;

namespace {

struct File {
  std::string key;
  std::string bytes;
  std::string stream;
  std::vector<std::string> inline_script_hashes;
  bool is_page = false;
};

Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Error("io_error", fmt::format("cannot open {}", path.string())));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(Error("io_error", fmt::format("cannot read {}", path.string())));
  return bytes;
}

// One check after close is enough: a failed open, write or final flush leaves the stream in a
// failed state. Without the close, an error in the last flush would go unseen.
Result<void> write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return std::unexpected(Error("io_error", fmt::format("cannot write {}", path.string())));
  return {};
}

// Compares exact case and needs at least one character before the extension, which also keeps the
// subtraction from wrapping round on short keys.
bool has_extension(std::string_view key, std::string_view ext) {
  return key.size() > ext.size() && key.substr(key.size() - ext.size()) == ext;
}

// The mode is only a hint to the encoder about the kind of data; the stream decodes to the same
// bytes whichever is chosen.
Result<std::string> compress(const File& file) {
  BrotliEncoderMode mode = BROTLI_MODE_GENERIC;
  if (has_extension(file.key, ".woff") || has_extension(file.key, ".woff2") || has_extension(file.key, ".ttf")) {
    mode = BROTLI_MODE_FONT;
  } else if (has_extension(file.key, ".js") || has_extension(file.key, ".css") || has_extension(file.key, ".html") ||
             has_extension(file.key, ".svg") || has_extension(file.key, ".json")) {
    mode = BROTLI_MODE_TEXT;
  }
  std::string out(BrotliEncoderMaxCompressedSize(file.bytes.size()), '\0');
  // Goes in as the room available and comes back as the length written, which the final resize
  // then cuts the buffer to.
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS, mode, file.bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(file.bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return std::unexpected(Error("compression_failed", fmt::format("cannot compress {}", file.key)));
  }
  out.resize(size);
  return out;
}

// Every script element without a source and with text, in document order.
void collect_inline_scripts(const GumboNode* node, std::vector<std::string>& hashes) {
  // Only these two node types keep their data in v.element; reading that member for text or a
  // comment would use the wrong part of the union.
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return;
  const auto& element = node->v.element;
  // Having the attribute is what counts, so a script with an empty src is treated as one with a
  // source.
  if (element.tag == GUMBO_TAG_SCRIPT && gumbo_get_attribute(&element.attributes, "src") == nullptr) {
    std::string text;
    for (unsigned i = 0; i < element.children.length; ++i) {
      const auto* child = static_cast<const GumboNode*>(element.children.data[i]);
      // A script of nothing but spaces or line breaks arrives as a whitespace node and still gets
      // a hash, because its text is not empty.
      if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE || child->type == GUMBO_NODE_CDATA) {
        text += child->v.text.text;
      }
    }
    if (!text.empty()) hashes.push_back(orvalinde_launcher::sha256_hash_source(text));
    return;
  }
  for (unsigned i = 0; i < element.children.length; ++i) {
    collect_inline_scripts(static_cast<const GumboNode*>(element.children.data[i]), hashes);
  }
}

std::vector<std::string> inline_script_hashes(const std::string& html) {
  GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  std::vector<std::string> hashes;
  // The tree belongs to output, so the hashes are copied out as strings before it is destroyed.
  collect_inline_scripts(output->root, hashes);
  gumbo_destroy_output(&kGumboDefaultOptions, output);
  return hashes;
}

Result<std::string> decode_icon(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    return std::unexpected(Error("invalid_icon", fmt::format("cannot read the icon {}: {}", path.string(), image.message)));
  }
  // The format has to be set before the buffer is made, because PNG_IMAGE_SIZE works from it: 256
  // x 256 pixels of four bytes give 262,144.
  image.format = PNG_FORMAT_RGBA;
  std::string pixels(PNG_IMAGE_SIZE(image), '\0');
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    // The message is stored inside the image, so it is copied before the image is freed.
    const std::string message = image.message;
    png_image_free(&image);
    return std::unexpected(Error("invalid_icon", fmt::format("cannot decode the icon {}: {}", path.string(), message)));
  }
  if (image.width != 256 || image.height != 256) {
    return std::unexpected(Error(
        "invalid_icon", fmt::format("the icon {} is {} x {}, not 256 x 256", path.string(), image.width, image.height)));
  }
  return pixels;
}

// A C++ string literal for any text.
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f || c == '?') {
      // An octal escape ends after three digits, so a digit that follows can't be taken into it as
      // it could with a hex escape; a newline becomes \012. Question marks are escaped so that two
      // in a row can't form a trigraph.
      out += fmt::format("\\{:03o}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string hex_digest(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  std::string out;
  // Two digits with a leading zero keep the text at 64 characters: byte 10 gives "0a", not "a".
  for (const auto b : digest) out += fmt::format("{:02x}", b);
  return out;
}

// Runs the whole generation: read and sort the files, compress them, hash the scripts, decode the
// icon, then write the blob and the index that points into it. Nothing is written until all inputs
// have been read and converted, so a bad input leaves earlier output as it was.
Result<void> write_table(const fs::path& input, const fs::path& icon_path, const fs::path& output_dir) {
  std::error_code ec;
  if (!fs::is_directory(input, ec)) {
    return std::unexpected(Error("not_found", fmt::format("{} is not a folder", input.string())));
  }
  std::vector<File> files;
  // An error while listing ends the loop as well, so ec is checked after it; otherwise a folder
  // read only in part would give a table with files missing.
  for (auto it = fs::recursive_directory_iterator(input, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    File file;
    file.key = "/" + it->path().lexically_relative(input).generic_string();
    auto bytes = read_file(it->path());
    if (!bytes) return std::unexpected(std::move(bytes).error());
    file.bytes = std::move(*bytes);
    files.push_back(std::move(file));
  }
  if (ec) return std::unexpected(Error("io_error", fmt::format("cannot list {}: {}", input.string(), ec.message())));
  // Directory order is not specified. Sorting gives the same offsets, digest and index for the
  // same input on every run.
  std::ranges::sort(files, {}, &File::key);

  // Brotli at its highest quality is slow; the files are independent.
  std::atomic<std::size_t> next{0};
  // One slot for each file, so workers can report failures without a lock. An empty text means
  // success.
  std::vector<std::string> failures(files.size());
  {
    // hardware_concurrency may return 0 when the number is unknown; the lower bound still gives
    // one worker.
    const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    std::vector<std::jthread> threads;
    for (unsigned w = 0; w < workers; ++w) {
      threads.emplace_back([&] {
        // The atomic counter hands each index to one worker, which writes only to that file and
        // its failure slot. Each worker stops at its first index past the end: with 10 files and 4
        // workers the counter finishes at 14.
        for (auto i = next++; i < files.size(); i = next++) {
          auto stream = compress(files[i]);
          if (stream) {
            files[i].stream = std::move(*stream);
          } else {
            failures[i] = stream.error().message();
          }
        }
      });
    }
  }
  // The threads were joined when the block above closed, so the slots can be read now. The failure
  // reported is the first in key order, not the first to happen.
  for (const auto& failure : failures) {
    if (!failure.empty()) return std::unexpected(Error("compression_failed", failure));
  }

  std::vector<std::string> global_hashes;
  for (auto& file : files) {
    // The hash covers the file's original bytes, not the compressed stream, since a browser hashes
    // the script text it receives.
    if (has_extension(file.key, ".js")) global_hashes.push_back(orvalinde_launcher::sha256_hash_source(file.bytes));
    if (has_extension(file.key, ".html")) {
      file.is_page = true;
      file.inline_script_hashes = inline_script_hashes(file.bytes);
    }
  }
  auto icon = decode_icon(icon_path);
  if (!icon) return std::unexpected(std::move(icon).error());

  std::string blob;
  std::vector<std::size_t> offsets;
  for (const auto& file : files) {
    // Taken before the stream is appended, so it is where the stream starts. Streams of 100 and 50
    // bytes get offsets 0 and 100, and the icon follows at 150.
    offsets.push_back(blob.size());
    blob += file.stream;
  }
  const std::size_t icon_offset = blob.size();
  blob += *icon;

  fs::create_directories(output_dir, ec);
  // The path goes into .incbin, and a relative one would be looked up from wherever the assembler
  // runs. A folder that could not be created shows up as a failed write on the next line.
  const auto blob_path = fs::absolute(output_dir / "embedded_assets.bin");
  if (auto written = write_file(blob_path, blob); !written) return written;

  std::string cpp;
  // The digest makes the source change whenever the blob does, so a compiler
  // cache never hands back an object that holds an older blob.
  cpp += fmt::format("// Written by asset_table_gen from {}; blob sha256 {}.\n", input.generic_string(), hex_digest(blob));
  cpp += "#include <cstdint>\n#include <span>\n#include <string_view>\n\n";
  cpp += "#include \"launcher/context/embedded_assets.hpp\"\n\n";
  cpp += "__asm__(\".section .rodata.orv_embedded_assets,\\\"a\\\",@progbits\\n\"\n";
  cpp += "        \".balign 16\\n\"\n";
  cpp += "        \".globl orv_embedded_asset_blob\\n\"\n";
  cpp += "        \".hidden orv_embedded_asset_blob\\n\"\n";
  cpp += "        \"orv_embedded_asset_blob:\\n\"\n";
  // The directive is quoted twice: once for the assembler around the path, and once by literal for
  // C++. Its newline is written as an escape and ends the assembler statement.
  cpp += fmt::format("        {}\n", literal(fmt::format(".incbin \"{}\"\n", blob_path.string())));
  // Goes back to the section in use before; without it, what the compiler emits next would land
  // among the assets.
  cpp += "        \".previous\\n\");\n\n";
  // C linkage keeps the name unmangled, so that it matches the assembler label above.
  cpp += "extern \"C\" const std::uint8_t orv_embedded_asset_blob[];\n\n";
  cpp += "namespace orvalinde_launcher {\nnamespace {\n\n";
  cpp += "const AssetEntry entries[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Doubled braces print as one. A 240-byte file with a 100-byte stream at offset 0 becomes
    // {"/a.js", {orv_embedded_asset_blob + 0, 100}, 240}. The last number is the size after
    // decompression.
    cpp += fmt::format("    {{{}, {{orv_embedded_asset_blob + {}, {}}}, {}}},\n", literal(files[i].key), offsets[i],
                       files[i].stream.size(), files[i].bytes.size());
  }
  cpp += "};\n\n";
  cpp += "constexpr std::string_view global_hashes[] = {\n";
  for (const auto& hash : global_hashes) cpp += fmt::format("    {},\n", literal(hash));
  // C++ has no arrays of length zero, so an empty list gets one filler element. The span made
  // further down takes the real count, here 0, and leaves the filler out.
  if (global_hashes.empty()) cpp += "    {},\n";
  cpp += "};\n\n";
  std::string pages;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!files[i].is_page) continue;
    // Keys hold slashes and dots and can't be C++ names, so the arrays are numbered by file index;
    // numbers may be skipped, as in page_3 and page_7.
    cpp += fmt::format("constexpr std::string_view page_{}[] = {{\n", i);
    for (const auto& hash : files[i].inline_script_hashes) cpp += fmt::format("    {},\n", literal(hash));
    if (files[i].inline_script_hashes.empty()) cpp += "    {},\n";
    cpp += "};\n";
    // These rows are gathered separately because the table that holds them must come after all the
    // page arrays it refers to.
    pages += fmt::format("    {{{}, std::span<const std::string_view>(page_{}).first({})}},\n", literal(files[i].key), i,
                         files[i].inline_script_hashes.size());
  }
  cpp += "\nconst PageScriptHashes pages[] = {\n" + pages + "};\n\n";
  cpp += "}  // namespace\n\n";
  cpp += fmt::format(
      "AssetTableData embedded_asset_data() {{\n"
      "  return {{entries, std::span<const std::string_view>(global_hashes).first({}), pages}};\n"
      "}}\n\n",
      global_hashes.size());
  // The icon is stored as raw pixels, not as a Brotli stream, so its span can point straight into
  // the blob.
  cpp += fmt::format(
      "std::span<const std::uint8_t> embedded_icon_rgba() {{ return {{orv_embedded_asset_blob + {}, {}}}; }}\n\n",
      icon_offset, icon->size());
  cpp += "}  // namespace orvalinde_launcher\n";
  return write_file(output_dir / "embedded_assets.cpp", cpp);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Generates the launcher's embedded asset table"};
  std::string input, icon, output_dir;
  app.add_option("--input", input, "the interface's build folder")->required();
  app.add_option("--icon", icon, "the application icon (PNG, 256 x 256)")->required();
  app.add_option("--output-dir", output_dir, "where the index and the blob go")->required();
  // Leaves main at once, with CLI11's exit code, when an option is missing or help is asked for.
  CLI11_PARSE(app, argc, argv);
  // A failure prints the whole chain of errors and returns 1, so the calling build step can tell
  // that it failed.
  if (auto done = write_table(input, icon, output_dir); !done) {
    auto error = std::move(done).error().with_context("asset_table_gen failed");
    std::fputs(runtime::format_chain(error).c_str(), stderr);
    return 1;
  }
  return 0;
}
