#pragma once
// The files and directories a verification found wrong, by path, each once.
// The result lists a file once for every check it failed (a damaged file is
// usually both of another size and of another time), which is what the
// repairer walks; people and scripts count files.

#include <string>
#include <vector>

#include "patcher/patch/manifest/reader.hpp"
#include "patcher/patch/verifier/verify_types.hpp"

namespace patcher::patch::verifier {

struct VerificationReport {
  // Install-relative paths, sorted; a missing file is named from the
  // manifest or the database snapshot where the result still has them, else
  // by its path id.
  std::vector<std::string> missing_files;
  std::vector<std::string> inconsistent_files;
  std::vector<std::string> extra_files;
  std::vector<std::string> extra_directories;
};

VerificationReport report_of(const VerificationResult& result, const PatchManifestReader* manifest = nullptr);

}  // namespace patcher::patch::verifier
