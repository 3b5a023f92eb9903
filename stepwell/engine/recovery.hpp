#pragma once
// The recovery folder inside the installation directory: paths of its fixed
// names, the journal's durable write and strict load, file copies for
// backups, and the folder's removal when a transaction ends.
#include "stepwell/engine/journal.hpp"
#include "stepwell/windows/file_system.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace stepwell {

// A fixed relative name ("/"-separated) resolved inside the installation
// directory, refused when it would leave it or cross a link.
std::expected<std::string, std::string> resolve_installer_path(windows::FileSystem& fs, const Installation& installation,
                                                               std::string_view relative);
// A regular file is deleted, a missing one skipped, anything else refused.
std::expected<void, std::string> remove_owned_file_if_present(windows::FileSystem& fs, std::string_view path);

std::expected<std::string, std::string> recovery_file_path(windows::FileSystem& fs, const Installation& installation,
                                                           std::string_view name);
// The journal of an earlier, unfinished transaction, or none.
std::expected<std::optional<Journal>, std::string> open_recovery(windows::FileSystem& fs,
                                                                 const Installation& installation);
// Validates, then replaces journal.json through journal.new durably.
std::expected<void, std::string> write_journal(windows::FileSystem& fs, const Installation& installation,
                                               const Journal& journal);
std::expected<void, std::string> remove_recovery_directory(windows::FileSystem& fs, const Installation& installation);

std::expected<void, std::string> make_recovery_directory(windows::FileSystem& fs, std::string_view path);
std::expected<std::string, std::string> read_journal_file(windows::FileSystem& fs, std::string_view path);
// Copies a whole file to a new, exclusively created and flushed destination.
std::expected<void, std::string> copy_recovery_file(windows::FileSystem& fs, std::string_view source,
                                                    std::string_view destination);
std::expected<void, std::string> replace_file_atomically(windows::FileSystem& fs, std::string_view source,
                                                         std::string_view target);

}  // namespace stepwell
