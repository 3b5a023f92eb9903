// Runtime dependencies without a network: the exit-code rule, file-name
// parts, digests, the fixed error texts and codes, the product settings
// file's reading rules and written form, the listing's decisions, the
// temporary download name, the retry pauses and the installation progress.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "duskline/errors/classification.hpp"
#include "duskline/runtime_dependencies/errors.hpp"
#include "duskline/runtime_dependencies/installer_process.hpp"
#include "duskline/runtime_dependencies/product_settings.hpp"
#include "duskline/runtime_dependencies/progress.hpp"
#include "duskline/runtime_dependencies/service.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "testing/support/temp_dir.hpp"

namespace {

namespace rd = duskline::runtime_dependencies;
using duskline::errors::ErrorCode;
using duskline::errors::error_code_for;

// A view and not a copy: the text has to live as long as the span is used.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The SHA-256 of "abc" in lower-case hex.
constexpr std::string_view kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Without a list, 0 is the one accepted code. With a filled list the code has to be in it, and an
// empty list accepts codes that would otherwise fail, such as 1.
TEST(RuntimeDependencyInstaller, ExitCodeRule) {
  using Codes = std::optional<std::vector<std::int32_t>>;
  struct Case {
    Codes valid;
    // Exit codes are unsigned while the lists hold signed numbers, so they are compared as the
    // same 32 bits: 4294967295 matches a listed -1.
    std::uint32_t code;
    bool accepted;
  };
  const Case cases[] = {
      {std::nullopt, 0, true},          {std::nullopt, 3010, false},       {std::nullopt, 1, false},
      {Codes{{0, 3010}}, 3010, true},   {Codes{{0, 3010}}, 1, false},      {Codes{{}}, 1, true},
      {Codes{{}}, 3221225477u, true},   {Codes{{-1}}, 4294967295u, true},  {Codes{{-1}}, 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(rd::exit_code_accepted(c.code, c.valid), c.accepted) << c.code;
}

// Letters, digits, dots, hyphens and underscores stay; other characters become one underscore
// each. Path separators are among those replaced, so the result is always a single path component.
// An empty input gets a fixed name, so the part is never blank.
TEST(RuntimeDependencyInstaller, SanitizePathComponent) {
  // Replacement goes by character and not by byte: the accented letter, the space and the euro
  // sign take 2, 1 and 3 bytes but give three underscores. A stray byte that is not valid UTF-8
  // gives one.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Runtime Pack (x64)", "Runtime_Pack__x64_"},
      {"", "dependency"},
      {"vc_redist.x64-14.exe", "vc_redist.x64-14.exe"},
      {"../a/b\\c:d", ".._a_b_c_d"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf___"},
      {"\x80", "_"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(rd::sanitize_path_component(in), out) << in;
}

// The result is empty when the digests agree and otherwise holds the digest that was found, ready
// for the error text.
TEST(RuntimeDependencyInstaller, Sha256Mismatch) {
  EXPECT_EQ(rd::sha256_mismatch(bytes_of("abc"), kAbcDigest), std::nullopt);
  std::string upper(kAbcDigest);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The comparison is exact, so even the right digest in upper case counts as a mismatch. Callers
  // have to pass the expected hash through normalized_hash first.
  EXPECT_EQ(rd::sha256_mismatch(bytes_of("abc"), upper), std::string(kAbcDigest));
  EXPECT_EQ(rd::sha256_mismatch(bytes_of(""), kAbcDigest),
            std::string("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

// Pins the texts and the codes that callers see. Missing fields and failed runs map to
// InternalError, problems with the downloaded file or its URL to DownloadFailed, and a user's
// refusal or a pause to Cancelled.
TEST(RuntimeDependencyErrors, TextsAndCodes) {
  using D = rd::DependencyInstallError;
  using R = rd::InstallerRunError;
  struct Case {
    duskline::errors::AgentError error;
    std::string text;
    ErrorCode code;
  };
  // installer_run_error takes the expected digest as its third argument, and only a DigestMismatch
  // uses it. That row gives the same wording as HashMismatch, so a mismatch reads alike whether it
  // was found after the download or at the start.
  Case cases[] = {
      {D{"dxsetup", "exe", D::MissingHash{}}.into_error(), "runtime dependency 'dxsetup' (exe) does not define a download hash",
       ErrorCode::InternalError},
      {D{"dxsetup", "exe", D::MissingUrl{}}.into_error(), "runtime dependency 'dxsetup' (exe) does not define a download URL",
       ErrorCode::InternalError},
      {D{"a", "msi", D::HashMismatch{"00", "ff"}}.into_error(), "runtime dependency 'a' (msi) hash mismatch: expected 00, got ff",
       ErrorCode::DownloadFailed},
      {rd::installer_run_error("a", "exe", "00", R{R::ElevationCancelled{1223}}),
       "runtime dependency 'a' (exe) install failed: runtime dependency installation was cancelled by the user",
       ErrorCode::Cancelled},
      {rd::installer_run_error("a", "exe", "00", R{R::UnexpectedExitCode{3221225477u}}),
       "runtime dependency 'a' (exe) install failed: runtime dependency installer exited with unexpected code 3221225477",
       ErrorCode::InternalError},
      {rd::installer_run_error("a", "exe", "00", R{R::Io{runtime::IoError::from_errno(ENOENT)}}),
       "runtime dependency 'a' (exe) install failed: No such file or directory (os error 2)", ErrorCode::InternalError},
      {rd::installer_run_error("a", "exe", "00", R{R::Other{"installer process handle missing after ShellExecuteExW"}}),
       "runtime dependency 'a' (exe) install failed: installer process handle missing after ShellExecuteExW",
       ErrorCode::InternalError},
      {rd::installer_run_error("a", "exe", "00", R{R::DigestMismatch{"ff"}}),
       "runtime dependency 'a' (exe) hash mismatch: expected 00, got ff", ErrorCode::DownloadFailed},
      {rd::paused_error(), "runtime dependency preparation was paused", ErrorCode::Cancelled},
      {rd::unusable_file_name_error("a", "https://h/x/"),
       "runtime dependency 'a' does not have a usable installer file name in URL https://h/x/", ErrorCode::DownloadFailed},
      {rd::http_status_error("b", 404), "runtime dependency 'b' download returned HTTP status 404", ErrorCode::DownloadFailed},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(error_code_for(c.error), c.code) << c.text;
    // The code has to come from a CodedError inside the chain, and that error carries no extra
    // context of its own.
    const auto* coded = c.error.find<duskline::errors::CodedError>();
    // Ends the test here if none was found, since the next line dereferences the pointer.
    ASSERT_TRUE(coded);
    EXPECT_FALSE(coded->context);
  }
}

// A context adds one line of text in front of an error and must not change how that error is
// classified.
TEST(RuntimeDependencyErrors, ContextsKeepTheirCause) {
  using C = rd::RuntimeDependencyContext;
  // Parsed from upper case but printed in lower case, as the first expected text shows.
  const auto id = runtime::Uuid::parse("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9").value();
  const std::pair<C, std::string> cases[] = {
      {C{C::FetchMetadata{id}}, "fetching runtime dependency metadata for product 0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"},
      {C{C::CreateWorkspace{"game"}}, "creating runtime dependency workspace for product 'game'"},
      {C{C::SaveSettings{"a", "/d/game.product_settings.json"}}, "saving runtime dependency 'a' product settings to /d/game.product_settings.json"},
      {C{C::Download{"a", "http://h/a.exe"}}, "downloading runtime dependency 'a' from http://h/a.exe"},
      {C{C::WriteInstaller{"a", "/w/a.download"}}, "writing runtime dependency installer 'a' to /w/a.download"},
      {C{C::ReadCachedInstaller{"a", "/w/a.exe"}}, "reading cached runtime dependency installer 'a' at /w/a.exe"},
  };
  for (const auto& [context, text] : cases) {
    auto error = context.wrap(duskline::errors::AgentError(runtime::IoError::from_errno(EACCES)));
    // Exactly two entries, the context and then the system's text, so wrapping neither loses nor
    // repeats the cause.
    EXPECT_EQ(error.chain(), (std::vector<std::string>{text, "Permission denied (os error 13)"}));
    // EACCES alone would give PermissionDenied, and it still does under each context, including
    // the one about downloading.
    EXPECT_EQ(error_code_for(error), ErrorCode::PermissionDenied) << "the cause decides";
  }
  // The debug form quotes the context and lists the given cause under "Caused by", while
  // to_string() shows just the outermost text.
  EXPECT_EQ(C{C::CreateWorkspace{"game"}}.debug_string("Os { code: 13 }"),
            "\"creating runtime dependency workspace for product 'game'\"\n\nCaused by:\n    Os { code: 13 }");
}

// Only a failure while reading the body is worth another attempt. A request that could not be made
// and an HTTP error status are final.
TEST(RuntimeDependencyErrors, DownloadAttemptsAndTheirRetryRule) {
  using E = rd::RuntimeDependencyError;
  using DE = patcher_download::DownloadError;
  struct Case {
    E error;
    bool transient;
  };
  // The second row wraps a body failure in two contexts and is still transient, so the rule has to
  // look through the wrappers to the innermost error. The fourth row shows that a wrapper alone
  // makes nothing transient.
  Case cases[] = {
      {E{E::Download{"a", "http://h/a", DE::HttpBodyRead{"connection reset"}}}, true},
      {E{E::Download{"a", "http://h/a", DE::with_context("reading", DE::with_context("body", DE::HttpBodyRead{"x"}))}}, true},
      {E{E::Download{"a", "http://h/a", DE::HttpRequest{"connection refused"}}}, false},
      {E{E::Download{"a", "http://h/a", DE::with_context("reading", DE::HttpRequest{"x"})}}, false},
      {E{E::Fatal{rd::http_status_error("a", 404)}}, false},
  };
  for (auto& c : cases) EXPECT_EQ(c.error.is_transient(), c.transient) << c.error.debug_string();
  // The short text leaves out the source; the debug form includes it.
  EXPECT_EQ(cases[0].error.to_string(), "downloading runtime dependency 'a' from http://h/a");
  EXPECT_TRUE(cases[0].error.debug_string().starts_with("Download { dependency_id: \"a\", url: \"http://h/a\", source: "));
  EXPECT_EQ(cases[4].error.to_string(), "runtime dependency 'a' download returned HTTP status 404");
  EXPECT_TRUE(cases[4].error.debug_string().starts_with("Fatal("));
  // into_error() is called on a moved error, so the checks on cases[0] stand above this line. The
  // same holds for cases[4] below.
  auto chain = std::move(cases[0].error).into_error();
  EXPECT_EQ(chain.to_string(), "downloading runtime dependency 'a' from http://h/a");
  // The download context and its source become two separate links of the chain.
  EXPECT_EQ(chain.size(), 2u);
  EXPECT_EQ(error_code_for(chain), ErrorCode::DownloadFailed);
  EXPECT_EQ(error_code_for(std::move(cases[4].error).into_error()), ErrorCode::DownloadFailed);

  // The pause starts at 200 ms, doubles per retry and is capped at 2000: delay(5) would be 200 *
  // 32 = 6400 and gives 2000. Three retries mean at most four attempts.
  const rd::DownloadRetrySettings retry;
  EXPECT_EQ(retry.delay(0).count(), 200);
  EXPECT_EQ(retry.delay(1).count(), 400);
  EXPECT_EQ(retry.delay(2).count(), 800);
  EXPECT_EQ(retry.delay(5).count(), 2000);
  EXPECT_EQ(retry.max_retries, 3u);
}

// Phase and version are required and hash may be missing, which reads as empty. Unknown fields are
// ignored, while a null hash, a repeated field or text after the closing brace make the whole file
// invalid.
TEST(ProductSettingsFile, ReadingRules) {
  using State = rd::ProductDependencyState;
  // Builds the expected entry through from_text, the same conversion the reader's phases are
  // compared with. Hash "aa" and version "1" are the defaults used by most rows.
  const auto ok = [](std::string phase = "Succeeded", std::string hash = "aa", std::string version = "1") {
    return State{std::move(hash), rd::DependencyPhase::from_text(std::move(phase)), std::move(version)};
  };
  struct Case {
    std::string_view text;
    std::optional<std::map<std::string, State>> read;  // none: invalid
  };
  // In the expected column {{}} means valid but without dependencies, and nullopt means refused.
  // Arrays are accepted in place of objects when they hold the fields in the order hash, phase,
  // version; a short one is refused.
  const Case cases[] = {
      {R"({"dependencies":{"a":{"hash":"aa","phase":"SUCCEEDED","version":"1"}}})", {{{"a", ok()}}}},
      {R"({"dependencies":{"a":{"phase":"Pending","version":"1","hash":"aa"}}})", {{{"a", ok("Pending")}}}},
      {R"({"dependencies":{"a":{"phase":"succeeded ","version":"1"}}})", {{{"a", ok("succeeded ", "")}}}},
      {R"({"dependencies":{"a":{"phase":"Succeeded"}}})", std::nullopt},
      {R"({"dependencies":{"a":{"hash":"aa","version":"1"}}})", std::nullopt},
      {R"({"dependencies":{"a":{"hash":null,"phase":"Succeeded","version":"1"}}})", std::nullopt},
      {R"({"dependencies":{"a":{"phase":"Succeeded","phase":"Succeeded","version":"1"}}})", std::nullopt},
      {R"({"other":1})", {{}}},
      {R"({})", {{}}},
      {R"({"dependencies":{"a":{"phase":"Succeeded","version":"1","extra":[1,2]}},"more":{}})", {{{"a", ok("Succeeded", "")}}}},
      {R"([{"a":["aa","Succeeded","1"]}])", {{{"a", ok()}}}},
      {R"({"dependencies":{"a":["aa","Succeeded"]}})", std::nullopt},
      {"null", std::nullopt},
      {R"({"dependencies":{}} x)", std::nullopt},
      {R"({"dependencies":[]})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = rd::parse_product_settings(c.text);
    // Stops on a wrong verdict before the contents are compared, and prints the reader's own
    // message if it refused a text that should be valid.
    ASSERT_EQ(read.has_value(), c.read.has_value()) << c.text << (read ? "" : ": " + read.error().to_string());
    if (read) EXPECT_EQ(read->dependencies, *c.read) << c.text;
  }
  auto short_array = rd::parse_product_settings(R"({"dependencies":{"a":["aa","Succeeded"]}})");
  // The message names the type and the number of elements it expected, which tells this failure
  // apart from a missing field.
  EXPECT_NE(short_array.error().message().find("struct ProductDependencyState with 3 elements"), std::string::npos);
  EXPECT_NE(rd::parse_product_settings("5").error().message().find("struct ProductSettings"), std::string::npos);
}

// The file has sorted keys, an indent of two spaces and no newline at the end. An empty list of
// dependencies stays on one line.
TEST(ProductSettingsFile, WrittenFormByteForByte) {
  rd::ProductSettings settings;
  EXPECT_EQ(rd::serialize_product_settings(settings).value(), "{\n  \"dependencies\": {}\n}");
  // An empty hash is left out of the file, which matches the reader's rule that a missing hash is
  // empty. The phase is written as "Succeeded" whatever its case was.
  settings.dependencies["b"] = {"", rd::DependencyPhase::from_text("succeeded"), "2.0"};
  // Added after "b" but written before it. An unknown phase keeps its exact text, so saving does
  // not lose what another writer put there.
  settings.dependencies["a"] = {"ab12", rd::DependencyPhase::from_text("Odd Phase"), "1.0"};
  EXPECT_EQ(rd::serialize_product_settings(settings).value(),
            "{\n"
            "  \"dependencies\": {\n"
            "    \"a\": {\n"
            "      \"hash\": \"ab12\",\n"
            "      \"phase\": \"Odd Phase\",\n"
            "      \"version\": \"1.0\"\n"
            "    },\n"
            "    \"b\": {\n"
            "      \"phase\": \"Succeeded\",\n"
            "      \"version\": \"2.0\"\n"
            "    }\n"
            "  }\n"
            "}");
  // The byte 0xff is not valid UTF-8 and cannot be written as JSON, so serialising reports an
  // error and gives no partial text.
  settings.dependencies["c"] = {"", rd::DependencyPhase::succeeded(), "\xff"};
  EXPECT_FALSE(rd::serialize_product_settings(settings));
}

// A missing, blank or invalid file loads as empty, and only the invalid one logs a warning. A file
// that cannot be read is an error, so it is not mistaken for a product with nothing installed.
TEST(ProductSettingsFile, LoadAndSave) {
  testing_support::TempDir dir("orv-product-settings");
  auto& fs = platform::posix_file_system();
  auto store = rd::ProductSettingsStore::for_product(dir.path(), "game").value();
  EXPECT_EQ(store.path(), dir.path() / "Metadata" / "game" / "game.product_settings.json");
  EXPECT_EQ(store.debug_string(), "ProductSettingsStore { path: \"" + store.path().string() + "\" }");
  // A name of ".." would lead out of the product's own folder, so no store is created for it.
  EXPECT_FALSE(rd::ProductSettingsStore::for_product(dir.path(), ".."));

  // Missing: empty, without a warning; the save creates the folders.
  runtime::log::CaptureScope capture;
  EXPECT_TRUE(store.load_blocking(fs).value().dependencies.empty());
  rd::ProductSettings settings;
  settings.dependencies["a"] = {"aa", rd::DependencyPhase::succeeded(), "1"};
  ASSERT_TRUE(store.save_blocking(fs, settings));
  // Loading gives back what was saved, and the bytes on disk are those of
  // serialize_product_settings with nothing added.
  EXPECT_EQ(store.load_blocking(fs).value(), settings);
  EXPECT_EQ(testing_support::read_file(store.path()), rd::serialize_product_settings(settings).value());
  // Only the settings file is left in the folder (the replacement's
  // temporary sibling is gone).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(store.path().parent_path()), {}), 1);

  // White space alone counts as blank, form feed included, although JSON itself does not allow a
  // form feed between tokens.
  for (const std::string_view blank : {"", "\n", " \t\r\n\f"}) {
    testing_support::write_file(store.path(), blank);
    EXPECT_TRUE(store.load_blocking(fs).value().dependencies.empty());
  }
  EXPECT_FALSE(capture.sink().contains("invalid runtime dependency product settings; treating as empty"));
  // Valid JSON but not a settings object, so it is treated as empty with a warning.
  testing_support::write_file(store.path(), "null");
  EXPECT_TRUE(store.load_blocking(fs).value().dependencies.empty());
  const auto warned = capture.sink().find("invalid runtime dependency product settings; treating as empty");
  // Exactly one warning since the capture began, so the missing file and the blank ones logged
  // none.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, runtime::log::Level::Warn);

  // A folder in the file's place: a read failure with its context.
  std::filesystem::remove(store.path());
  // The path now exists but is a folder, so both reading and replacing it fail. Each error names
  // its own operation and the path.
  std::filesystem::create_directory(store.path());
  auto unreadable = store.load_blocking(fs);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().to_string(), "reading product settings " + store.path().string());
  auto unwritable = store.save_blocking(fs, settings);
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().to_string(), "writing product settings " + store.path().string());
}

TEST(PendingDependencies, ListingDecisions) {
  using rd::ProductDependency;
  // The id "vc" is also the key of the recorded entry below, so the two always meet. The kind
  // stays "exe" throughout and plays no part in these decisions.
  auto dep = [](std::string version, std::string url, std::string hash) {
    ProductDependency d;
    d.id = "vc";
    d.kind = "exe";
    d.version = std::move(version);
    d.url = std::move(url);
    d.hash = std::move(hash);
    return d;
  };
  // Externally managed: nothing to download, run or judge.
  EXPECT_TRUE(rd::is_externally_managed(dep("", "", "")));
  EXPECT_TRUE(rd::is_externally_managed(dep(" ", "\t", " ")));
  auto with_codes = dep("", "", "");
  // An empty list of exit codes counts as no setting here, while a single listed code makes the
  // dependency one to install. The exit-code rule is different: there an empty list is not the
  // same as none.
  with_codes.valid_exit_codes = std::vector<std::int32_t>{};
  EXPECT_TRUE(rd::is_externally_managed(with_codes));
  with_codes.valid_exit_codes = std::vector<std::int32_t>{0};
  EXPECT_FALSE(rd::is_externally_managed(with_codes));
  // Starts again from a blank dependency, so elevate alone decides the answer. The arguments below
  // are tested the same way.
  auto elevated = dep("", "", "");
  elevated.elevate = true;
  EXPECT_FALSE(rd::is_externally_managed(elevated));
  auto with_args = dep("", "", "");
  with_args.args = {"/q"};
  EXPECT_FALSE(rd::is_externally_managed(with_args));
  EXPECT_FALSE(rd::is_externally_managed(dep("1.0", "", "")));

  struct Case {
    // What the settings file says was installed, against the published hash and version in the
    // next line.
    std::string recorded_phase, recorded_hash, recorded_version;
    std::string hash, version;
    bool installed;
    const char* why;
  };
  // Hash and version both have to match and neither may be empty: two empty hashes are equal, yet
  // do not count as installed. Case matters for the version but not for the hash.
  const Case cases[] = {
      {"Succeeded", "abcd", "1.0", "abcd", "1.0", true, "same hash and version"},
      {"Succeeded", "  ABCD ", "1.0", " abcd", " 1.0 ", true, "case and white space of the hash, white space of the version"},
      {"Succeeded", "abcd", "1.0", "abcd", "1.1", false, "another version"},
      {"Succeeded", "abcd", "1.0", "abce", "1.0", false, "another hash"},
      {"Pending", "abcd", "1.0", "abcd", "1.0", false, "not succeeded"},
      {"Succeeded", "", "1.0", "", "1.0", false, "an empty hash never matches"},
      {"Succeeded", "abcd", "", "abcd", "", false, "no version is never installed"},
      {"Succeeded", "abcd", "V1", "abcd", "v1", false, "versions compare exactly"},
  };
  for (const auto& c : cases) {
    rd::ProductSettings settings;
    settings.dependencies["vc"] = {c.recorded_hash, rd::DependencyPhase::from_text(c.recorded_phase), c.recorded_version};
    EXPECT_EQ(rd::is_recorded_installed(dep(c.version, "http://h/a.exe", c.hash), settings), c.installed) << c.why;
  }
  // With no entry for the id, nothing counts as installed.
  EXPECT_FALSE(rd::is_recorded_installed(dep("1", "u", "abcd"), {}));
  EXPECT_EQ(rd::normalized_hash("  AbC\t"), "abc");
}

// Only the last extension is replaced, so "setup.x64.exe" keeps its ".x64". A leading dot does not
// begin an extension, and a dot in a folder's name is not considered.
TEST(PendingDependencies, TemporaryDownloadName) {
  const std::pair<std::string, std::string> cases[] = {
      {"/w/runtime-1.0-setup.x64.exe", "/w/runtime-1.0-setup.x64.download"},
      {"/w/setup", "/w/setup.download"},
      {"/w/.hidden", "/w/.hidden.download"},
      {"/w/a.b/setup", "/w/a.b/setup.download"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(rd::temporary_download_path(in), out);
}

// The download counts for the first half of a dependency, the run for the
// second; every change is reported (and shown when the whole percent moves).
TEST(PendingDependencyProgress, SharesOfEachDependency) {
  // The clock is never advanced, so the values shown cannot depend on time passing between two
  // reports.
  runtime::ManualClock clock{std::chrono::hours(1)};
  auto manager = duskline::patch_state::PatchStateManager::create(nullptr, clock);
  const duskline::patch_state::ProductId p{7};
  // The product needs an entry before progress can be shown on it.
  manager->ensure_entry(p, duskline::patch_state::ProductStatus::CheckingForUpdate, std::nullopt);
  // Takes a new snapshot at each use, so the checks see what was published and not just the
  // counter's own state.
  auto shown = [&] { return manager->snapshot(p).progress.value(); };

  // One dependency of 1000 bytes: 0, 25, 50 and 100 %.
  auto one = rd::PendingDependencyProgress::start(manager, p, 1, 1000);
  // Starting already publishes the expected total with 0 %, before the first dependency begins.
  EXPECT_EQ(shown().overall_progress, 0);
  EXPECT_EQ(shown().total_bytes_to_download, 1000u);
  one.begin_dependency(1000, false);
  // Half of the bytes is half of the download's share: 500 / 1000 * 50 % = 25 %.
  one.record_received(500);
  EXPECT_DOUBLE_EQ(shown().overall_progress, 25);
  EXPECT_EQ(shown().total_bytes_downloaded, 500u);
  // The argument is the running total of the current download and not an increment: 500 followed
  // by 1000 ends at 1000.
  one.record_received(1000);
  one.finish_download();
  EXPECT_DOUBLE_EQ(shown().overall_progress, 50);
  one.finish_dependency();
  EXPECT_DOUBLE_EQ(shown().overall_progress, 100);
  EXPECT_EQ(shown().total_bytes_downloaded, 1000u);

  // Two, the first cached: already 25 % when it begins.
  auto two = rd::PendingDependencyProgress::start(manager, p, 2, 400);
  // A cached installer has no bytes to fetch, so its download half counts at once: 0.5 of 2
  // dependencies is 25 %. finish_download() below does not count it again.
  two.begin_dependency(0, true);
  EXPECT_DOUBLE_EQ(two.overall_progress(), 25);
  EXPECT_DOUBLE_EQ(shown().overall_progress, 25);
  two.finish_download();
  two.finish_dependency();
  EXPECT_DOUBLE_EQ(two.overall_progress(), 50);

  // Larger than expected: the total grows, downloaded never passes it.
  two.begin_dependency(400, false);
  two.record_download_length(300);
  EXPECT_EQ(two.total_bytes(), 400u) << "a smaller length changes nothing";
  // The dependency's expected 400 bytes are replaced and not added to, so the total becomes 600.
  two.record_download_length(600);
  EXPECT_EQ(two.total_bytes(), 600u);
  // More bytes than even the announced length raise the total along with the count, which keeps
  // the downloaded bytes from passing it.
  two.record_received(700);
  EXPECT_EQ(two.total_bytes(), 700u);
  EXPECT_EQ(two.downloaded_bytes(), 700u);
  // A retry gives back what the failed attempt counted.
  two.reset_download();
  EXPECT_EQ(two.downloaded_bytes(), 0u);
  // Back to the share of the finished first dependency, 1 of 2, with nothing left of the failed
  // attempt.
  EXPECT_DOUBLE_EQ(two.overall_progress(), 50);
  two.record_received(200);
  EXPECT_EQ(two.downloaded_bytes(), 200u);
  // Finishing counts the download as complete at its known length of 700, although the last report
  // said 200. The overall value is then (1 + 0.5) / 2 = 75 %.
  two.finish_download();
  EXPECT_EQ(two.downloaded_bytes(), 700u);
  EXPECT_DOUBLE_EQ(two.overall_progress(), 75);
  EXPECT_LE(shown().total_bytes_downloaded, shown().total_bytes_to_download);
}

}  // namespace
