/*
 * Checks Verification from its command-line arguments to the single line it leaves in result.txt.
 * The argument table calls from_args directly, while the MigrationRun tests build a Verification
 * through active(), report steps to it and look at the real file in a temp folder. The folder name
 * and the arguments are both built from kNonce, so they agree. Other tests call write_result,
 * read_install_inventory and run_services_check directly.
 */
#include <gtest/gtest.h>

#include "launcher/core/migration/commands.hpp"
#include "launcher/core/migration/install_inventory.hpp"
#include "launcher/core/migration/result_file.hpp"
#include "launcher/core/migration/verification.hpp"
#include "testing/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace mig = launcher::migration;
using mig::Verification;
using mig::VerificationStep;
using platform::paths::Flavour;
using testing_support::read_file;
using testing_support::TempDir;

constexpr const char* kNonce = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct ArgCase {
  const char* name;
  Flavour flavour;
  std::vector<std::string> args;
  std::string expected;  // an error code, "disabled" or "active"
};

class MigrationArguments : public ::testing::TestWithParam<ArgCase> {};

TEST_P(MigrationArguments, AreReadOrRefused) {
  const auto& c = GetParam();
  // Flavour and temp folder are both passed in as values, so the Windows rows check Windows path
  // rules whatever system runs the test.
  const std::string temp = c.flavour == Flavour::Windows ? "C:\\Users\\Bob\\AppData\\Local\\Temp" : "/tmp/u";
  auto v = Verification::from_args(c.args, temp, c.flavour, mig::write_result);
  if (!v) {
    EXPECT_EQ(v.error(), c.expected);
    return;
  }
  EXPECT_EQ(v->is_active() ? "active" : "disabled", c.expected);
}

const std::string kWinResult = std::string("C:\\Users\\Bob\\AppData\\Local\\Temp\\orvalinde-migration-") + kNonce + "\\result.txt";
const std::string kPosixResult = std::string("/tmp/u/orvalinde-migration-") + kNonce + "/result.txt";
const std::string kUpper = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// Flag order is free: win_valid gives the result before the nonce. On Windows "c:/Users/..."
// matches "C:\Users\...", so slashes and drive letter may differ, but win_case_differs shows that
// "users" for "Users" is refused. In nonce_left_out the token after --migration-verify is taken as
// its value, so "--migration-result" is judged as a nonce and the error is
// migration_nonce_invalid. In result_last nothing follows the flag, which gives
// migration_argument_missing instead. The path must be absolute, name the result file and lie
// under the given temp folder.
INSTANTIATE_TEST_SUITE_P(
    Launcher, MigrationArguments,
    ::testing::Values(
        ArgCase{"none", Flavour::Posix, {"--other", "x"}, "disabled"},
        ArgCase{"posix_valid", Flavour::Posix, {"--migration-verify", kNonce, "--migration-result", kPosixResult}, "active"},
        ArgCase{"win_valid", Flavour::Windows, {"--migration-result", kWinResult, "--migration-verify", kNonce}, "active"},
        ArgCase{"win_forward_slashes", Flavour::Windows,
                {"--migration-verify", kNonce, "--migration-result",
                 std::string("c:/Users/Bob/AppData/Local/Temp/orvalinde-migration-") + kNonce + "/result.txt"},
                "active"},
        ArgCase{"win_upper_nonce", Flavour::Windows,
                {"--migration-verify", kUpper, "--migration-result",
                 "C:\\Users\\Bob\\AppData\\Local\\Temp\\orvalinde-migration-" + kUpper + "\\result.txt"},
                "active"},
        ArgCase{"win_case_differs", Flavour::Windows,
                {"--migration-verify", kNonce, "--migration-result",
                 std::string("C:\\users\\Bob\\AppData\\Local\\Temp\\orvalinde-migration-") + kNonce + "\\result.txt"},
                "migration_result_path_invalid"},
        ArgCase{"only_verify", Flavour::Posix, {"--migration-verify", kNonce}, "migration_arguments_incomplete"},
        ArgCase{"verify_twice", Flavour::Posix,
                {"--migration-verify", kNonce, "--migration-verify", kNonce, "--migration-result", kPosixResult},
                "migration_argument_duplicate"},
        ArgCase{"result_last", Flavour::Posix, {"--migration-verify", kNonce, "--migration-result"},
                "migration_argument_missing"},
        ArgCase{"nonce_left_out", Flavour::Posix, {"--migration-verify", "--migration-result", kPosixResult},
                "migration_nonce_invalid"},
        ArgCase{"nonce_without_hyphens", Flavour::Posix,
                {"--migration-verify", "0f8fad5bd9cb469fa16570867728950e", "--migration-result", kPosixResult},
                "migration_nonce_invalid"},
        ArgCase{"nonce_braces", Flavour::Posix,
                {"--migration-verify", std::string("{") + kNonce + "}", "--migration-result", kPosixResult},
                "migration_nonce_invalid"},
        ArgCase{"result_is_folder", Flavour::Posix,
                {"--migration-verify", kNonce, "--migration-result", std::string("/tmp/u/orvalinde-migration-") + kNonce},
                "migration_result_path_invalid"},
        ArgCase{"result_relative", Flavour::Posix,
                {"--migration-verify", kNonce, "--migration-result", std::string("orvalinde-migration-") + kNonce + "/result.txt"},
                "migration_result_path_invalid"},
        ArgCase{"other_users_temp", Flavour::Posix,
                {"--migration-verify", kNonce, "--migration-result", std::string("/tmp/v/orvalinde-migration-") + kNonce + "/result.txt"},
                "migration_result_path_invalid"}),
    [](const auto& info) { return std::string(info.param.name); });

class MigrationRun : public ::testing::Test {
 protected:
  // Members are initialised in this order, so temp has to stay above folder and result, whose
  // paths are built from it.
  TempDir temp{"orv-migration"};
  fs::path folder = temp / (std::string("orvalinde-migration-") + kNonce);
  fs::path result = folder / "result.txt";
  void SetUp() override { fs::create_directories(folder); }

  Verification active() {
    std::vector<std::string> args{"--migration-verify", kNonce, "--migration-result", result.string()};
    auto v = Verification::from_args(args, temp.path().string(), Flavour::Posix, mig::write_result);
    // ASSERT_TRUE returns without a value and so compiles only in void functions; a helper that
    // returns something has to use EXPECT_TRUE.
    EXPECT_TRUE(v.has_value());
    return std::move(*v);
  }
};

TEST_F(MigrationRun, FiveDistinctStepsWriteOneVerifiedLine) {
  auto v = active();
  // Renderer is reported twice: five calls but four distinct steps, so a count of calls would
  // write the result too early.
  for (auto step : {VerificationStep::Renderer, VerificationStep::Authentication, VerificationStep::Preferences,
                    VerificationStep::OAuthMarker, VerificationStep::Renderer}) {
    ASSERT_TRUE(v.record_verified(step));
    EXPECT_FALSE(fs::exists(result));
  }
  ASSERT_TRUE(v.record_verified(VerificationStep::Services));
  EXPECT_EQ(read_file(result), std::string("verified:") + kNonce);
  EXPECT_EQ(v.state(), Verification::State::Verified);
  ASSERT_TRUE(v.record_failure());
  ASSERT_TRUE(v.record_verified(VerificationStep::Renderer));
  EXPECT_EQ(read_file(result), std::string("verified:") + kNonce);
  // is_active() stays true after the result is written; state() is what tells a finished run from
  // a pending one.
  EXPECT_TRUE(v.is_active());
}

TEST_F(MigrationRun, AFailureWritesFailedOnceAndLaterReportsChangeNothing) {
  auto v = active();
  for (auto step : {VerificationStep::Renderer, VerificationStep::Preferences, VerificationStep::OAuthMarker}) {
    ASSERT_TRUE(v.record_verified(step));
  }
  ASSERT_TRUE(v.record_failure());
  EXPECT_EQ(read_file(result), std::string("failed:") + kNonce);
  // Deleting the file makes an unwanted second write visible, because the file would come back.
  fs::remove(result);
  // These two reports complete the set of five, so only the recorded failure keeps "verified:"
  // from being written.
  ASSERT_TRUE(v.record_verified(VerificationStep::Services));
  ASSERT_TRUE(v.record_verified(VerificationStep::Authentication));
  ASSERT_TRUE(v.record_failure());
  EXPECT_FALSE(fs::exists(result));
}

TEST_F(MigrationRun, AFailedVerifiedWriteIsRetriedByTheNextReport) {
  auto v = active();
  fs::remove_all(folder);
  for (auto step : {VerificationStep::Renderer, VerificationStep::Authentication, VerificationStep::Preferences,
                    VerificationStep::OAuthMarker}) {
    ASSERT_TRUE(v.record_verified(step));
  }
  EXPECT_EQ(v.record_verified(VerificationStep::Services).error(), "migration_result_directory_missing");
  // A failed write must leave the state Active; moving to Verified here would lose the result for
  // good.
  EXPECT_EQ(v.state(), Verification::State::Active);
  fs::create_directories(folder);
  // Renderer is already recorded and adds no step, but with all five passed the report tries the
  // pending write again.
  ASSERT_TRUE(v.record_verified(VerificationStep::Renderer));
  EXPECT_EQ(read_file(result), std::string("verified:") + kNonce);
}

TEST_F(MigrationRun, NormalStartIgnoresReports) {
  Verification v;
  EXPECT_FALSE(v.is_active());
  EXPECT_EQ(mig::migration_failed(v).value(), nullptr);
  EXPECT_EQ(mig::confirm_migration_authentication(v, "main", mig::RegistryStatus::SignedOut).value(), nullptr);
  // The window name is checked even when no migration runs, so a wrong one is an error in both
  // modes.
  EXPECT_EQ(mig::confirm_migration_authentication(v, "splash", mig::RegistryStatus::Authenticated).error(),
            "renderer_identity_invalid");
}

TEST_F(MigrationRun, ConfirmationCountsOnlyFromTheMainWindow) {
  auto v = active();
  EXPECT_EQ(mig::confirm_migration_authentication(v, "splash", mig::RegistryStatus::Authenticated).error(),
            "renderer_identity_invalid");
  EXPECT_EQ(v.passed_steps(), 0);
  // SignedOut is enough to pass the authentication step, so the check does not need a logged-in
  // user.
  ASSERT_TRUE(mig::confirm_migration_authentication(v, "main", mig::RegistryStatus::SignedOut));
  // After one step passed_steps() equals that step's enum value, and the refused "splash" call has
  // added nothing to it.
  EXPECT_EQ(v.passed_steps(), static_cast<std::uint8_t>(VerificationStep::Authentication));
  ASSERT_TRUE(mig::migration_failed(v));
  EXPECT_EQ(read_file(result), std::string("failed:") + kNonce);
}

TEST_F(MigrationRun, ResultWriterRefusesLinkedAndMissingFolders) {
  EXPECT_EQ(mig::write_result((temp / "missing" / "result.txt").string(), "x").error(),
            "migration_result_directory_missing");
  fs::create_directory_symlink(folder, temp / "link");
  EXPECT_EQ(mig::write_result((temp / "link" / "result.txt").string(), "x").error(),
            "migration_result_directory_invalid");
  // The direct parent "b" is a real folder and the link sits one level above it, so looking at the
  // parent alone would miss it.
  fs::create_directories(folder / "a" / "b");
  fs::create_directory_symlink(folder / "a", temp / "up");
  EXPECT_EQ(mig::write_result((temp / "up" / "b" / "result.txt").string(), "x").error(),
            "migration_result_directory_invalid");
  testing_support::write_file(temp / "file", "x");
  EXPECT_EQ(mig::write_result((temp / "file" / "result.txt").string(), "x").error(),
            "migration_result_directory_invalid");
}

TEST_F(MigrationRun, ResultWriterReplacesResultAndKeepsAForeignTmp) {
  testing_support::write_file(result, "old");
  ASSERT_TRUE(mig::write_result(result.string(), "verified:x"));
  EXPECT_EQ(read_file(result), "verified:x");
  // write_result stages the text in result.tmp next to the result. If a result.tmp is already
  // there the write fails, and neither that file nor the old result may change.
  testing_support::write_file(folder / "result.tmp", "someone else's");
  EXPECT_EQ(mig::write_result(result.string(), "failed:x").error(), "migration_result_create_failed");
  EXPECT_EQ(read_file(folder / "result.tmp"), "someone else's");
  EXPECT_EQ(read_file(result), "verified:x");
}

TEST_F(MigrationRun, AFailedCommitRemovesItsTmpSoTheNextWriteSucceeds) {
  // A file can't replace a non-empty folder, so staging works and only the last step fails, which
  // gives commit_failed rather than create_failed.
  fs::create_directories(result / "blocker");  // a non-empty folder where result.txt belongs
  EXPECT_EQ(mig::write_result(result.string(), "verified:x").error(), "migration_result_commit_failed");
  // A leftover result.tmp would make the next write fail with migration_result_create_failed, as
  // the test above shows.
  EXPECT_FALSE(fs::exists(folder / "result.tmp"));
  fs::remove_all(result);
  ASSERT_TRUE(mig::write_result(result.string(), "verified:x"));
  EXPECT_EQ(read_file(result), "verified:x");
}

struct InventoryCase {
  const char* name;
  std::optional<std::string> content;
  Flavour flavour;
  std::string expected;  // "" for success
};

class InstallInventory : public ::testing::TestWithParam<InventoryCase> {};

TEST_P(InstallInventory, ChecksTheInstallsFile) {
  const auto& c = GetParam();
  TempDir dir{"orv-inventory"};
  const auto path = dir / "ProjectOrvalinde" / "OrvalindeInstalls.json";
  if (c.content) testing_support::write_file(path, *c.content);
  auto r = mig::read_install_inventory(path, c.flavour);
  EXPECT_EQ(r ? std::string() : r.error(), c.expected);
}

// "C:games" has a drive but no root, so it is relative to the drive's current folder and refused,
// while the share path "\\server\share\g" counts as absolute. The trailing row holds a valid array
// followed by a second one, so the reader has to look at the whole text. An absent file is as good
// as an empty array.
INSTANTIATE_TEST_SUITE_P(
    Launcher, InstallInventory,
    ::testing::Values(InventoryCase{"absent", std::nullopt, Flavour::Posix, ""},
                      InventoryCase{"empty_array", " [] \n", Flavour::Posix, ""},
                      InventoryCase{"one_path", "[\n  \"/games/x\"\n]", Flavour::Posix, ""},
                      InventoryCase{"win_paths", R"(["C:\\Games\\X", "\\\\server\\share\\g"])", Flavour::Windows, ""},
                      InventoryCase{"object", R"({"a": "/x"})", Flavour::Posix, "migration_install_inventory_invalid"},
                      InventoryCase{"number", "[1]", Flavour::Posix, "migration_install_inventory_invalid"},
                      InventoryCase{"relative", R"(["games/x"])", Flavour::Posix, "migration_install_inventory_invalid"},
                      InventoryCase{"win_relative", R"(["C:games"])", Flavour::Windows, "migration_install_inventory_invalid"},
                      InventoryCase{"blank", R"(["  "])", Flavour::Posix, "migration_install_inventory_invalid"},
                      InventoryCase{"trailing", R"(["/x"] [])", Flavour::Posix, "migration_install_inventory_invalid"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MigrationRun, ServicesCheckPassesOnHealthAndASoundInventory) {
  const auto inventory = temp / "OrvalindeInstalls.json";
  struct ProbeCase {
    bool healthy;
    std::optional<std::string> inventory;
    bool passes;
  };
  for (const auto& c : {ProbeCase{true, std::nullopt, true}, ProbeCase{true, R"(["/g"])", true},
                        ProbeCase{false, std::nullopt, false}, ProbeCase{true, "{}", false}}) {
    // The rows share one temp folder, so both files are cleared first; fs::remove on a missing
    // file just returns false.
    fs::remove(inventory);
    fs::remove(result);
    if (c.inventory) testing_support::write_file(inventory, *c.inventory);
    auto v = active();
    mig::run_services_check(v, [&] { return c.healthy; }, inventory, Flavour::Posix);
    // A passing check records Services alone and writes nothing, as four steps are still open; a
    // failing one writes a result at once. For example, a healthy probe with inventory "{}" fails,
    // since the inventory must be an array.
    EXPECT_EQ(v.passed_steps() == static_cast<std::uint8_t>(VerificationStep::Services), c.passes);
    EXPECT_EQ(fs::exists(result), !c.passes);
  }
  Verification normal;
  bool probed = false;
  // The lambda sets probed when called, so the last check shows that an inactive Verification does
  // not run the probe.
  mig::run_services_check(normal, [&] { return probed = true; }, inventory, Flavour::Posix);
  EXPECT_FALSE(probed);
}

}  // namespace
