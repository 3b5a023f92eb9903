// The agent's error value and its classification: every row of the code
// table, the walk through context layers and typed links, the raw
// operating-system tables, the numbering of the codes and their JSON names.
#include "duskline/errors/agent_error.hpp"
#include "duskline/errors/classification.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace pp = patcher::patch;
using duskline::errors::AgentError;
using duskline::errors::CodedError;
using duskline::errors::ErrorCode;
using duskline::errors::error_code_for;
using pp::PatcherError;
using runtime::IoError;
using runtime::IoErrorKind;

// Only the type matters to the tests below; none of them compares this text.
duskline::errors::JsonError JsonErrorOf() { return {"expected value at line 1 column 1"}; }
// A refused connection: the connect flag is set, timeout is not, and there is no status because no
// response arrived. The rows below expect its type to decide the code.
duskline::errors::HttpError HttpErrorOf() {
  return {duskline::errors::HttpErrorCategory::Request, "error sending request", std::nullopt, "", false, true, false};
}

// The kind is fixed at Other, so only the raw number can lead to the expected code. With EACCES, a
// classification that looked at the kind alone would find no sign of a permission failure.
IoError os_error(int raw) { return IoError{IoErrorKind::Other, raw, "os failure"}; }
// The counterpart of os_error: there is no raw code, so the kind is all that is left to classify.
// The rows below expect a code of its own for the PermissionDenied kind, while StorageFull falls
// to IoError.
IoError custom(IoErrorKind kind) { return IoError::custom(kind, "custom failure"); }

// The raw code is stored both in the info and in the underlying IoError, so the two cannot
// disagree in a row. The number of lockers matters only as none or some: one locker is enough to
// turn an EACCES failure into FileLocked.
PatcherError file_access(int raw, std::size_t lockers) {
  pp::WindowsFileAccessErrorInfo info;
  info.path = "/games/a/file.pak";
  info.directory = "/games/a";
  info.raw_os_error = raw;
  // Lockers get the pids 100, 101 and so on, with both names absent, so a row shows that the
  // presence of a locker counts even when nothing is known about it but its pid.
  for (std::size_t i = 0; i < lockers; ++i) info.locking_processes.push_back({static_cast<std::uint32_t>(100 + i), {}, {}});
  return PatcherError::WindowsFileAccess{std::move(info), os_error(raw)};
}

// These helpers wrap one detailed failure in the matching PatcherError variant, so a row has to
// name only the inner value it is about.
PatcherError cache(pp::PatchChunkCacheError::Value v) { return PatcherError::ChunkCache{{std::move(v)}}; }
PatcherError db(pp::PatchDatabaseError::Value v) { return PatcherError::database(std::move(v)); }
PatcherError updater(pp::PatchUpdaterError::Value v) { return PatcherError::PatchUpdater{{std::move(v)}}; }
PatcherError repairer(pp::PatchRepairerError::Value v) { return PatcherError::PatchRepairer{{std::move(v)}}; }
// The text is the same for every kind, so the differing codes expected of the UpdateFailed rows
// can come only from the kind.
PatcherError update_failed(pp::VerifyFailureKind k) { return updater(pp::updater_error::UpdateFailed{k, "m"}); }
// Its number is neither 5 nor 6, the two that the Sql rows expect to read as DatabaseLocked, so
// the database rows built on it expect DatabaseError.
pp::SqliteError sqlite() { return {1, "sqlite"}; }

// One row of the table. The error is held as a function that builds it and not as a value: filling
// a vector from an initialiser list copies the rows, and a std::function can be copied whatever
// the error type permits.
struct Case {
  const char* name;
  std::function<AgentError()> make;
  ErrorCode code;
};

// The rows fix the precedence as well as the codes. The outermost typed link decides:
// ModuleNotFound wrapped around a JSON failure gives ModuleNotFound, while context layers and
// plain messages are passed over. An HTTP failure on its own gives RegistryUnavailable, but below
// a PatcherError::Http or a DownloadError it gives DownloadFailed. A patcher error also settles
// the matter for a CodedError beneath it. A chain without a typed link ends as InternalError.
TEST(DusklineErrorCodes, EveryShapeClassifiesToItsCode) {
  namespace ce = pp::cache_error;
  namespace de = pp::db_error;
  namespace re = pp::repairer_error;
  using K = pp::VerifyFailureKind;
  using E = ErrorCode;
  // Several rows differ from a near neighbour on purpose. A locker outranks the raw code of a
  // WindowsFileAccess; without one, EBUSY, EACCES, ENOSPC and ENOENT each lead to their own code.
  // QueryCancelled stays a DatabaseError although the cache's TaskCancelled gives Cancelled.
  // ResourceBusy means FileLocked in UpdateFailed but not in VerifyFailed. PurgeFailed and
  // RebuildFailed take the code of the error they box, whereas the other repairer failures give
  // RepairFailed. InvalidState depends on its text: "unknown chunking version 9" gives
  // UnsupportedVersion, "chunking" alone gives InternalError.
  const std::vector<Case> cases = {
      // The orchestration's own errors.
      {"patcher is busy", [] { return CodedError{E::PatcherBusy, "patcher is busy", {}}.into_error(); }, E::PatcherBusy},
      {"patcher worker closed", [] { return AgentError::message("patcher worker closed"); }, E::InternalError},
      {"lifecycle missing", [] { return AgentError::message("user check request lifecycle is missing"); }, E::InternalError},
      {"paused", [] { return CodedError{E::Cancelled, "patcher request was paused", {}}.into_error(); }, E::Cancelled},
      {"message with a failed conversion below",
       [] { return AgentError::message("invalid digit").with_context("download_estimate_compressed_bytes overflow"); },
       E::InternalError},
      {"coded under two context layers",
       [] { return CodedError{E::ProductNotInstalled, "no", {}}.into_error().with_context("a").with_context("b"); },
       E::ProductNotInstalled},
      {"the outermost typed link decides",
       [] { return AgentError(JsonErrorOf()).wrapped_in(CodedError{E::ModuleNotFound, "m", {}}); }, E::ModuleNotFound},
      // Typed links.
      {"game launch missing",
       [] { return AgentError(duskline::errors::GameLaunchError{duskline::errors::GameLaunchError::MissingExecutable{"/g"}}).with_context("launching"); },
       E::VerificationFailed},
      {"game launch not a file",
       [] { return AgentError(duskline::errors::GameLaunchError{duskline::errors::GameLaunchError::InvalidExecutablePath{"/g"}}); },
       E::VerificationFailed},
      {"json under a plain message", [] { return AgentError(JsonErrorOf()).with_context("reading installs file"); },
       E::MetadataCorrupted},
      {"http error", [] { return AgentError(HttpErrorOf()).with_context("calling registry get product"); },
       E::RegistryUnavailable},
      {"http over json: http first", [] { return AgentError(JsonErrorOf()).wrapped_in(HttpErrorOf()); },
       E::RegistryUnavailable},
      {"patcher Http before an http error further in",
       [] { return AgentError(HttpErrorOf()).wrapped_in(PatcherError::Http{{"x"}}); }, E::DownloadFailed},
      {"download engine under a context",
       [] { return AgentError(duskline::errors::DownloadError{"reading the body"}).with_context("downloading x"); },
       E::DownloadFailed},
      {"download engine before an http error further in",
       [] { return AgentError(HttpErrorOf()).wrapped_in(duskline::errors::DownloadError{"x"}); }, E::DownloadFailed},
      // Bare operating-system errors.
      {"io EACCES", [] { return AgentError(os_error(EACCES)); }, E::PermissionDenied},
      {"io EPERM", [] { return AgentError(os_error(EPERM)); }, E::PermissionDenied},
      {"io EROFS", [] { return AgentError(os_error(EROFS)); }, E::PermissionDenied},
      {"io EBUSY", [] { return AgentError(os_error(EBUSY)); }, E::FileLocked},
      {"io ETXTBSY", [] { return AgentError(os_error(ETXTBSY)); }, E::FileLocked},
      {"io ENOSPC", [] { return AgentError(os_error(ENOSPC)); }, E::DiskFull},
      {"io EDQUOT", [] { return AgentError(os_error(EDQUOT)); }, E::DiskFull},
      {"io ENOENT", [] { return AgentError(os_error(ENOENT)); }, E::IoError},
      {"io no raw code, permission kind", [] { return AgentError(custom(IoErrorKind::PermissionDenied)); }, E::PermissionDenied},
      {"io no raw code, other kind", [] { return AgentError(custom(IoErrorKind::StorageFull)); }, E::IoError},
      // The patcher table.
      {"Io", [] { return AgentError(PatcherError::io(os_error(ENOSPC))); }, E::DiskFull},
      {"WindowsFileAccess with a locker beats the raw code", [] { return AgentError(file_access(EACCES, 1)); }, E::FileLocked},
      {"WindowsFileAccess EBUSY", [] { return AgentError(file_access(EBUSY, 0)); }, E::FileLocked},
      {"WindowsFileAccess EACCES", [] { return AgentError(file_access(EACCES, 0)); }, E::PermissionDenied},
      {"WindowsFileAccess ENOSPC", [] { return AgentError(file_access(ENOSPC, 0)); }, E::DiskFull},
      {"WindowsFileAccess other", [] { return AgentError(file_access(ENOENT, 0)); }, E::IoError},
      {"Http", [] { return AgentError(PatcherError::Http{{"x"}}); }, E::DownloadFailed},
      {"Download", [] { return AgentError(PatcherError::Download{{pp::download_failure::HttpStatus{503, "u"}}}); }, E::DownloadFailed},
      {"Sqlite", [] { return AgentError(PatcherError::sqlite(1, "x")); }, E::DatabaseError},
      {"cache CreateCacheDirectory", [] { return AgentError(cache(ce::CreateCacheDirectory{"/c", os_error(EACCES)})); }, E::PermissionDenied},
      {"cache CreateCacheFile", [] { return AgentError(cache(ce::CreateCacheFile{"/c", os_error(ENOSPC)})); }, E::DiskFull},
      {"cache StorageRead", [] { return AgentError(cache(ce::StorageRead{0, 1, os_error(EIO)})); }, E::IoError},
      {"cache StorageWrite", [] { return AgentError(cache(ce::StorageWrite{0, 1, os_error(EDQUOT)})); }, E::DiskFull},
      {"cache StorageFlush", [] { return AgentError(cache(ce::StorageFlush{os_error(EBUSY)})); }, E::FileLocked},
      {"cache TaskCancelled", [] { return AgentError(cache(ce::TaskCancelled{"c"})); }, E::Cancelled},
      {"cache EntryMissing", [] { return AgentError(cache(ce::EntryMissing{1})); }, E::VerificationFailed},
      {"cache EntryTooLarge", [] { return AgentError(cache(ce::EntryTooLarge{2, 1})); }, E::CacheFull},
      {"cache CacheFull", [] { return AgentError(cache(ce::CacheFull{2, 1})); }, E::CacheFull},
      {"db EmptyFilename", [] { return AgentError(db(de::EmptyFilename{})); }, E::PathInvalid},
      {"db RelativePath", [] { return AgentError(db(de::RelativePath{})); }, E::PathInvalid},
      {"db InvalidApplicationId", [] { return AgentError(db(de::InvalidApplicationId{7})); }, E::DatabaseCorrupted},
      {"db UncleanShutdown", [] { return AgentError(db(de::UncleanShutdown{1, 2})); }, E::DatabaseCorrupted},
      {"db PurgeReadonly", [] { return AgentError(db(de::PurgeReadonly{})); }, E::DatabaseLocked},
      {"db PurgeUnowned", [] { return AgentError(db(de::PurgeUnowned{})); }, E::DatabaseLocked},
      {"db DeleteFileFailed", [] { return AgentError(db(de::DeleteFileFailed{os_error(EPERM)})); }, E::PermissionDenied},
      {"db OpenFailed", [] { return AgentError(db(de::OpenFailed{sqlite()})); }, E::DatabaseError},
      {"db FileNotFound", [] { return AgentError(db(de::FileNotFound{})); }, E::DatabaseError},
      {"db PragmaFailed", [] { return AgentError(db(de::PragmaFailed{"p", sqlite()})); }, E::DatabaseError},
      {"db PragmaReadFailed", [] { return AgentError(db(de::PragmaReadFailed{"p", sqlite()})); }, E::DatabaseError},
      {"db CreateTablesFailed", [] { return AgentError(db(de::CreateTablesFailed{sqlite()})); }, E::DatabaseError},
      {"db ReadFileFailed", [] { return AgentError(db(de::ReadFileFailed{sqlite()})); }, E::DatabaseError},
      {"db ReadChunkFailed", [] { return AgentError(db(de::ReadChunkFailed{sqlite()})); }, E::DatabaseError},
      {"db QueryCancelled is not cancelled", [] { return AgentError(db(de::QueryCancelled{})); }, E::DatabaseError},
      {"db ConfigureQueryCancellationFailed", [] { return AgentError(db(de::ConfigureQueryCancellationFailed{sqlite()})); }, E::DatabaseError},
      {"db WriteFileFailed", [] { return AgentError(db(de::WriteFileFailed{sqlite()})); }, E::DatabaseError},
      {"db WriteChunkFailed", [] { return AgentError(db(de::WriteChunkFailed{1, 2, sqlite()})); }, E::DatabaseError},
      {"db ConfigureFailed", [] { return AgentError(db(de::ConfigureFailed{sqlite()})); }, E::DatabaseError},
      {"updater DatabaseNull", [] { return AgentError(updater(pp::updater_error::DatabaseNull{})); }, E::InternalError},
      {"updater ManifestNull", [] { return AgentError(updater(pp::updater_error::ManifestNull{})); }, E::InternalError},
      {"updater VerifyFailed", [] { return AgentError(updater(pp::updater_error::VerifyFailed{K::ResourceBusy, "m"})); }, E::VerificationFailed},
      {"UpdateFailed GenericIo", [] { return AgentError(update_failed(K::GenericIo)); }, E::IoError},
      {"UpdateFailed FilesystemState", [] { return AgentError(update_failed(K::FilesystemState)); }, E::IoError},
      {"UpdateFailed PermissionDenied", [] { return AgentError(update_failed(K::PermissionDenied)); }, E::PermissionDenied},
      {"UpdateFailed MissingPath", [] { return AgentError(update_failed(K::MissingPath)); }, E::VerificationFailed},
      {"UpdateFailed RepairRequired", [] { return AgentError(update_failed(K::RepairRequired)); }, E::VerificationFailed},
      {"UpdateFailed ResourceBusy", [] { return AgentError(update_failed(K::ResourceBusy)); }, E::FileLocked},
      {"repairer PurgeFailed classifies its source",
       [] { return AgentError(repairer(re::PurgeFailed{pp::Box<PatcherError>(PatcherError::cancelled())})); }, E::Cancelled},
      {"repairer RebuildFailed classifies its source",
       [] { return AgentError(repairer(re::RebuildFailed{pp::Box<PatcherError>(PatcherError::manifest("m"))})); }, E::ManifestInvalid},
      {"repairer DatabaseNull", [] { return AgentError(repairer(re::DatabaseNull{})); }, E::RepairFailed},
      {"repairer ManifestNull", [] { return AgentError(repairer(re::ManifestNull{})); }, E::RepairFailed},
      {"repairer RechunkFiles", [] { return AgentError(repairer(re::RechunkFiles{})); }, E::RepairFailed},
      {"repairer DeleteFiles", [] { return AgentError(repairer(re::DeleteFiles{})); }, E::RepairFailed},
      {"repairer CommitTransaction", [] { return AgentError(repairer(re::CommitTransaction{})); }, E::RepairFailed},
      {"PatchVerifier", [] { return AgentError(PatcherError::PatchVerifier{{pp::verifier_error::DatabaseNull{}}}); }, E::VerificationFailed},
      {"Manifest", [] { return AgentError(PatcherError::manifest("m")); }, E::ManifestInvalid},
      {"InvalidData", [] { return AgentError(PatcherError::invalid_data("m")); }, E::VerificationFailed},
      {"ChunkVerification", [] { return AgentError(PatcherError::ChunkVerification{"m"}); }, E::VerificationFailed},
      {"Decompression", [] { return AgentError(PatcherError::Decompression{"m"}); }, E::DecompressionFailed},
      {"Cancelled", [] { return AgentError(PatcherError::cancelled()); }, E::Cancelled},
      {"InvalidState naming the chunking version anywhere",
       [] { return AgentError(PatcherError::invalid_state("unknown chunking version 9")); }, E::UnsupportedVersion},
      {"InvalidState other", [] { return AgentError(PatcherError::invalid_state("chunking")); }, E::InternalError},
      {"PathConflict", [] { return AgentError(PatcherError::PathConflict{"m"}); }, E::PathConflict},
      {"Path", [] { return AgentError(PatcherError::Path{"m"}); }, E::PathInvalid},
      {"Sql busy", [] { return AgentError(PatcherError::Sql{5, "m"}); }, E::DatabaseLocked},
      {"Sql locked", [] { return AgentError(PatcherError::Sql{6, "m"}); }, E::DatabaseLocked},
      {"Sql other", [] { return AgentError(PatcherError::Sql{1, "m"}); }, E::DatabaseError},
      {"WithContext around WithContext around Sql 5",
       [] { return AgentError(PatcherError(PatcherError::Sql{5, "m"}).context("inner").context("outer")); }, E::DatabaseLocked},
      {"a patcher error decides by itself: a coded error below it is not consulted",
       [] { return CodedError{E::PatcherBusy, "x", {}}.into_error().wrapped_in(PatcherError::manifest("m")); },
       E::ManifestInvalid},
      {"nothing known", [] { return AgentError::message("a").with_context("b"); }, E::InternalError},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports every row that fails, and the
  // name tells which it was. Each error is built here, just before it is classified.
  for (const auto& c : cases) EXPECT_EQ(error_code_for(c.make()), c.code) << c.name;
}

// The Windows table is a function of a plain number, so it can be checked on a system whose own
// raw codes are errno values. The same number may differ between the two: 32 is FileLocked in the
// Windows table and IoError in the errno one.
TEST(DusklineErrorCodes, RawOperatingSystemTables) {
  using duskline::errors::windows_os_error_code;
  using E = ErrorCode;
  // Beside the listed numbers the rows try some that must fall through to IoError: 0, 2 and 1815.
  // The last sits right next to 1816, which is DiskFull, so a range test in place of an exact
  // match would show up.
  const std::vector<std::pair<int, E>> windows = {{5, E::PermissionDenied}, {13, E::PermissionDenied},
                                                  {19, E::PermissionDenied}, {32, E::FileLocked},
                                                  {33, E::FileLocked},      {28, E::DiskFull},
                                                  {39, E::DiskFull},        {112, E::DiskFull},
                                                  {1816, E::DiskFull},      {2, E::IoError},
                                                  {0, E::IoError},          {1815, E::IoError}};
  // The raw number is printed on failure because the expected code does not identify a row: four
  // of the numbers share DiskFull.
  for (const auto& [raw, code] : windows) EXPECT_EQ(windows_os_error_code(raw), code) << raw;
  // On this system raw codes are errno values: 5 is EIO, 32 EPIPE.
  EXPECT_EQ(duskline::errors::raw_os_error_code(5), E::IoError);
  // Would give FileLocked if the Windows table were consulted here by mistake.
  EXPECT_EQ(duskline::errors::raw_os_error_code(32), E::IoError);
  // Without a code that differs from IoError, a function that returned IoError for any input would
  // pass the two checks above.
  EXPECT_EQ(duskline::errors::raw_os_error_code(EACCES), E::PermissionDenied);
}

// Pins the number of each code together with its client-facing name. Inserting or moving an
// enumerator shifts the ones after it, and this test then fails until the list below is changed
// too, which makes such a change a deliberate one.
TEST(DusklineErrorCodes, NumberingAndJsonNames) {
  using duskline::errors::error_code_from_json_name;
  using duskline::errors::error_code_json_name;
  // A second copy of the names in enum order, kept apart from the table under test. Comparing that
  // table with itself would not notice two swapped entries.
  const std::vector<std::string> names = {
      "auth_required", "invalid_request", "install_root_forbidden", "install_root_wrong_product",
      "product_not_installed", "module_not_found", "no_modules_selected", "already_installed", "patcher_busy",
      "path_conflict", "registry_unavailable", "download_failed", "permission_denied", "file_locked", "disk_full",
      "io_error", "path_invalid", "database_corrupted", "database_locked", "database_error", "verification_failed",
      "decompression_failed", "manifest_invalid", "repair_failed", "unsupported_version", "cache_full",
      "metadata_corrupted", "cancelled", "internal_error"};
  // ASSERT and not EXPECT: the loop below turns each index into a code and looks it up, so a list
  // longer than the table would make it read past the end.
  ASSERT_EQ(names.size(), duskline::errors::kErrorCodeCount);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto code = static_cast<ErrorCode>(i);
    EXPECT_EQ(static_cast<int>(code), static_cast<int>(i));
    // For i = 8 this asks for the name of PatcherBusy and expects "patcher_busy".
    EXPECT_EQ(error_code_json_name(code), names[i]);
    // The way back must reach the same number. The lookup returns the first match, so a name
    // entered twice would fail here at its second position.
    EXPECT_EQ(error_code_from_json_name(names[i]), code);
  }
  // The loop relates numbers to names without mentioning an enumerator. These two lines tie the
  // last two enumerators to their numbers; 28 is also kErrorCodeCount - 1, so the count and the
  // enum end together.
  EXPECT_EQ(static_cast<int>(ErrorCode::Cancelled), 27);
  EXPECT_EQ(static_cast<int>(ErrorCode::InternalError), 28);
  // The diagnostic spelling belongs to the other table and must not be accepted as a client's
  // name.
  EXPECT_EQ(error_code_from_json_name("AuthRequired"), std::nullopt);
  // An empty text would match only an entry left blank, which is what a table with too few
  // initialisers would contain.
  EXPECT_EQ(error_code_from_json_name(""), std::nullopt);
}

// Follows one error through its text forms: the outermost text alone, the list of links, and the
// links joined into one line.
TEST(DusklineErrorValue, ChainAndAlternateForm) {
  // Layers are added in two ways: context() wraps inside the patcher error, with_context() adds a
  // layer to the agent's chain. Both must appear in the chain as links of their own.
  auto error = AgentError(PatcherError::io(IoError{IoErrorKind::Other, 2, "No such file or directory"})
                              .context("Error opening target file: /g/a.pak"))
                   .with_context("patching product");
  // The plain form shows the outermost layer only; the causes appear in chain() and alternate().
  EXPECT_EQ(error.to_string(), "patching product");
  // Four links, outermost first. The patcher's Io variant adds its own "IO error", and the system
  // error follows as a separate link, with its raw number appended as "(os error 2)".
  EXPECT_EQ(error.chain(), (std::vector<std::string>{"patching product", "Error opening target file: /g/a.pak",
                                                     "IO error", "No such file or directory (os error 2)"}));
  // The same four texts in the same order, joined by a colon and a space.
  EXPECT_EQ(error.alternate(),
            "patching product: Error opening target file: /g/a.pak: IO error: No such file or directory (os error 2)");
  // A copy is independent and classifies the same.
  auto copy = error.clone();
  EXPECT_EQ(copy.alternate(), error.alternate());
  // Raw code 2 gives IoError. The typed link must survive the copy for this to hold; with the
  // texts alone the result would be InternalError.
  EXPECT_EQ(error_code_for(copy), ErrorCode::IoError);
  // A coded error alone shows its message.
  EXPECT_EQ((CodedError{ErrorCode::PatcherBusy, "patcher is busy", {}}.into_error().alternate()), "patcher is busy");
}

// This search differs from error_code_for: it asks whether a JsonError occurs at any depth, not
// which typed link comes first.
TEST(DusklineErrorValue, JsonErrorAnywhereInTheChain) {
  using duskline::errors::chain_has_json_error;
  // Built from the inside out: the JSON failure is innermost, then the context "a", then the HTTP
  // failure. The outer typed link would decide the code, yet it must not hide the JSON link here.
  EXPECT_TRUE(chain_has_json_error(AgentError(JsonErrorOf()).with_context("a").wrapped_in(HttpErrorOf())));
  // Neither another typed link nor a context layer counts as a JSON failure.
  EXPECT_FALSE(chain_has_json_error(AgentError(HttpErrorOf()).with_context("a")));
  // The type counts and not the wording, so a message that merely speaks of JSON is not a match.
  EXPECT_FALSE(chain_has_json_error(AgentError::message("invalid JSON")));
}

}  // namespace
