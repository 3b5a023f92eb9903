#pragma once
// The installer context: what `context` records for the later steps of one
// installer run, and its file (UTF-16LE with a byte-order mark).

#include "stepwell/windows/registry_scope.hpp"
#include "stepwell/windows/file_system.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace stepwell {

struct InstallerContext {
  std::string sid;
  std::string temp;
  std::string desktop;
  std::string programs;
  std::string local;
  std::string roaming;
  std::string directory;
  RegistryScope scope = RegistryScope::user;
  bool legacy = false;
  bool elevate = false;

  bool operator==(const InstallerContext&) const = default;
};

// The value rule: non-empty, under 1,000 UTF-16 units, no NUL, CR or LF.
std::expected<std::string, std::string> check_context_value(std::string_view value);
// Valid Unicode first, then the value rule.
std::expected<std::string, std::string> check_context_path(std::string_view path);

// The exact bytes of a context file for the record (values unchecked).
std::string encode_context(const InstallerContext& context);
// The strict reader over a file's bytes.
std::expected<InstallerContext, std::string> decode_context(std::string_view bytes);

std::expected<InstallerContext, std::string> read_context(windows::FileSystem& fs, std::string_view path);
std::expected<void, std::string> write_context(windows::FileSystem& fs, const InstallerContext& context,
                                               std::string_view path);

}  // namespace stepwell
