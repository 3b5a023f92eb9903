/*
 * Checks how CommandArgs reads the arguments of a page's call. A table of refused inputs compares
 * whole error messages, so a change of wording fails as well; two further tests cover a call
 * without JSON arguments and the shapes that are accepted. The readers return an expected value,
 * and the optional ones hold an optional inside it, so the tests look at both levels.
 */
#include "launcher/shell/bridge/command_args.hpp"

#include <gtest/gtest.h>

namespace launcher::shell {
namespace {

using nlohmann::json;

// Takes the result of whichever reader is under test. An input that is wrongly accepted yields
// "<accepted>", which matches no expected message, so the case fails with a readable difference
// instead of reading an error that isn't there.
std::string error_of(const auto& result) { return result ? std::string("<accepted>") : result.error(); }

// One refused call: `read` picks the reader to run on `args`, `error` is the exact message, and
// `name` only labels a failure.
struct RejectCase {
  const char* name;
  const char* command;
  json args;
  std::function<std::string(const CommandArgs&)> read;
  std::string error;
};

TEST(CommandArgs, RejectionsNameTheKeyTheCommandAndTheMismatch) {
  // Takes the key and returns a reader for it, as the text cases use two different keys. The
  // readers below have their key built in.
  const auto text = [](const char* key) { return [key](const CommandArgs& a) { return error_of(a.text(key)); }; };
  const auto pick = [](const CommandArgs& a) { return error_of(a.path_pick_options("options")); };
  const auto dir = [](const CommandArgs& a) { return error_of(a.open_directory_options("options")); };
  const auto status = [](const CommandArgs& a) { return error_of(a.renderer_status("status")); };
  const auto registry = [](const CommandArgs& a) { return error_of(a.registry_status("status")); };
  const auto texts = [](const CommandArgs& a) { return error_of(a.texts("segments")); };
  // Arrays are written with json::array because nlohmann turns a braced list of string-led pairs
  // into an object. The cases go from a wrong or missing value to a wrong length and an unknown
  // variant. Variants must match exactly: "READY" fails on case and "signed-out" on its hyphen.
  // For positional arrays, too few and too many elements have different messages.
  const std::vector<RejectCase> cases = {
      {"null text", "open_external", {{"targetUrl", nullptr}}, text("targetUrl"),
       "invalid args `targetUrl` for command `open_external`: invalid type: unit value, expected a string"},
      {"missing text", "open_external", json::object(), text("targetUrl"),
       "invalid args `targetUrl` for command `open_external`: command open_external missing required key targetUrl"},
      {"integer", "open_path", {{"targetPath", 7}}, text("targetPath"),
       "invalid args `targetPath` for command `open_path`: invalid type: integer `7`, expected a string"},
      {"float", "open_path", {{"targetPath", 1.5}}, text("targetPath"),
       "invalid args `targetPath` for command `open_path`: invalid type: floating point `1.5`, expected a string"},
      {"boolean", "open_path", {{"targetPath", true}}, text("targetPath"),
       "invalid args `targetPath` for command `open_path`: invalid type: boolean `true`, expected a string"},
      {"kind missing", "pick_path", {{"options", {{"defaultPath", "/x"}}}}, pick,
       "invalid args `options` for command `pick_path`: missing field `kind`"},
      {"pick absent", "pick_path", json::object(), pick,
       "invalid args `options` for command `pick_path`: command pick_path missing required key options"},
      {"pick short array", "pick_path", {{"options", json::array({"file"})}}, pick,
       "invalid args `options` for command `pick_path`: invalid length 1, expected struct PathPickOptions with 2 "
       "elements"},
      {"pick long array", "pick_path", {{"options", json::array({"file", nullptr, 3})}}, pick,
       "invalid args `options` for command `pick_path`: invalid length 3, expected fewer elements in array"},
      {"pick string", "pick_path", {{"options", "file"}}, pick,
       "invalid args `options` for command `pick_path`: invalid type: string \"file\", expected struct "
       "PathPickOptions"},
      {"dir empty array", "open_directory_dialog", {{"options", json::array()}}, dir,
       "invalid args `options` for command `open_directory_dialog`: invalid length 0, expected struct "
       "OpenDirectoryDialogOptions with 1 element"},
      {"status in capitals", "signal_ready", {{"status", "READY"}}, status,
       "invalid args `status` for command `signal_ready`: unknown variant `READY`, expected `ready` or `error`"},
      {"status number", "signal_ready", {{"status", 1}}, status,
       "invalid args `status` for command `signal_ready`: invalid type: integer `1`, expected string or map"},
      {"registry", "confirm_migration_authentication", {{"status", "signed-out"}}, registry,
       "invalid args `status` for command `confirm_migration_authentication`: unknown variant `signed-out`, expected "
       "`authenticated` or `signed_out`"},
      {"segments as string", "read_text_file", {{"segments", "a"}}, texts,
       "invalid args `segments` for command `read_text_file`: invalid type: string \"a\", expected a sequence"},
      {"segment not a string", "read_text_file", {{"segments", json::array({"a", 2})}}, texts,
       "invalid args `segments` for command `read_text_file`: invalid type: integer `2`, expected a string"},
  };
  for (const auto& c : cases) {
    // The case name is printed on a mismatch, and EXPECT lets the remaining rows run.
    EXPECT_EQ(c.read(CommandArgs(c.command, c.args)), c.error) << c.name;
  }
}

// std::nullopt stands for a call whose payload was bytes. An optional argument usually accepts a
// missing key, but here there are no keys to look in, so even optional_text and
// open_directory_options give an error instead of an empty value.
TEST(CommandArgs, ABytesPayloadFailsEveryArgumentOptionalOnesIncluded) {
  const CommandArgs bytes("paypal_abort_checkout", std::nullopt);
  EXPECT_EQ(error_of(bytes.optional_text("attemptId")),
            "invalid args `attemptId` for command `paypal_abort_checkout`: command paypal_abort_checkout expected a "
            "value for key attemptId but the IPC call used a bytes payload");
  EXPECT_FALSE(bytes.open_directory_options("options"));
}

TEST(CommandArgs, AcceptedShapes) {
  const CommandArgs none("open_directory_dialog", json::object());
  // The first check is that reading succeeded, the second that the optional inside is empty:
  // leaving the options out is allowed and differs from an error.
  ASSERT_TRUE(none.open_directory_options("options"));
  EXPECT_FALSE(*none.open_directory_options("options"));
  // For an optional text, an explicit null and an absent key give the same empty value.
  EXPECT_FALSE(*CommandArgs("x", json{{"attemptId", nullptr}}).optional_text("attemptId"));
  EXPECT_FALSE(*CommandArgs("x", json::object()).optional_text("attemptId"));

  // A struct may also come as an array with its fields in order: element 0 is the kind, element 1
  // the default path.
  auto as_array = CommandArgs("pick_path", json{{"options", json::array({"directory", "/srv"})}}).path_pick_options("options");
  ASSERT_TRUE(as_array);
  EXPECT_EQ(as_array->kind, "directory");
  EXPECT_EQ(as_array->default_path, "/srv");
  auto one = CommandArgs("d", json{{"options", json::array({"/x"})}}).open_directory_options("options");
  // Both levels are tested before the double dereference below, which would otherwise read an
  // empty value.
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->default_path, "/x");

  EXPECT_EQ(*CommandArgs("signal_ready", json{{"status", "error"}}).renderer_status("status"), RendererStatus::Error);
  // A variant can be given as a map with its name as the key and null as the content, with the
  // same result as the plain string "ready".
  EXPECT_EQ(*CommandArgs("signal_ready", json{{"status", {{"ready", nullptr}}}}).renderer_status("status"),
            RendererStatus::Ready);
  // An empty sequence is a valid list of segments, not a missing argument.
  EXPECT_TRUE(CommandArgs("read_text_file", json{{"segments", json::array()}}).texts("segments")->empty());
  // any() asks only that the key is there, so null comes through as a value; text() refuses the
  // same null.
  EXPECT_EQ(*CommandArgs("set_settings", json{{"partial", nullptr}}).any("partial"), json(nullptr));
  // Unknown keys are ignored; a call without an object has no keys.
  EXPECT_EQ(*CommandArgs("x", json{{"targetUrl", "a"}, {"other", 1}}).text("targetUrl"), "a");
  // A plain string payload is treated like an object without keys, so a required text is refused.
  EXPECT_FALSE(CommandArgs("x", json("text")).text("targetUrl"));
}

}  // namespace
}  // namespace launcher::shell
