#pragma once
// The result file of a verification run: result.txt in the folder the
// installer helper made, written through result.tmp beside it. The folder and
// every folder above it must be plain folders (no symbolic link anywhere), so
// the line cannot be steered into another place.

#include <expected>
#include <string>

namespace launcher::migration {

// Writes `text` (no line end) to `path`; the error is one of the
// "migration_result_*" codes. A result.tmp this call created is removed again
// when the write or the rename fails, so the next report can try again; one
// that was there before is left alone and refuses the write.
std::expected<void, std::string> write_result(const std::string& path, const std::string& text);

}  // namespace launcher::migration
