/*
 * Builds an Accounts object from a world folder's JSON file and turns account failures into
 * readable step errors. load_accounts checks the SIDs while loading, so the object it returns
 * answers from values already parsed. The free functions below work on any Accounts, taking the
 * Windows code out of a failed answer and putting it behind a message that names the step.
 */
#include "stepwell/windows/accounts.hpp"

#include <nlohmann/json.hpp>

#include <fstream>

namespace stepwell::windows {
namespace {

// Holds fixed answers; none of its calls fails or changes state.
class WorldAccounts final : public Accounts {
 public:
  WorldAccounts(Sid user, bool elevated, std::string temp, std::optional<ShellSession> shell)
      : user_(std::move(user)), elevated_(elevated), temp_(std::move(temp)), shell_(std::move(shell)) {}
  Win<bool> is_elevated() override { return elevated_; }
  Win<Sid> own_user() override { return user_; }
  Win<std::string> own_temp_path() override { return temp_; }
  Win<std::optional<ShellSession>> shell_session() override { return shell_; }

 private:
  Sid user_;
  bool elevated_;
  std::string temp_;
  std::optional<ShellSession> shell_;
};

}  // namespace

std::expected<std::unique_ptr<Accounts>, std::string> load_accounts(const std::filesystem::path& world) {
  std::ifstream in(world / "accounts.json");
  if (!in) return std::unexpected("The world folder has no accounts.json: " + world.string());
  try {
    auto doc = nlohmann::json::parse(in);
    auto user = parse_sid(doc.at("user").get<std::string>());
    if (!user) return std::unexpected("accounts.json: the user SID is invalid");
    std::optional<ShellSession> shell;
    // An absent or null "shell" means a desktop without a shell, which is a valid world and not an
    // error. Once it is present, its "user" is required, while "environment" may be left out and
    // is then empty.
    if (doc.contains("shell") && !doc["shell"].is_null()) {
      auto shell_user = parse_sid(doc["shell"].at("user").get<std::string>());
      if (!shell_user) return std::unexpected("accounts.json: the shell user SID is invalid");
      ShellSession s{*shell_user, {}};
      for (const auto& e : doc["shell"].value("environment", nlohmann::json::array())) s.environment.push_back(e.get<std::string>());
      shell = std::move(s);
    }
    // "elevated" defaults to false, but "temp" is required: at() throws when it is missing, and
    // the handler below turns that into an error text.
    return std::make_unique<WorldAccounts>(*user, doc.value("elevated", false), doc.at("temp").get<std::string>(),
                                           std::move(shell));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("accounts.json: ") + e.what());
  }
}

std::expected<bool, std::string> is_elevated(Accounts& accounts) {
  auto r = accounts.is_elevated();
  if (!r) return std::unexpected(step_error("Could not inspect account elevation", r.error().code));
  return *r;
}

std::expected<std::string, std::string> sid_to_string(const Sid& sid) {
  auto text = format_sid(sid);
  if (!text) return std::unexpected(step_error("Could not read the account SID", text.error()));
  return *text;
}

// The lookup and the formatting can each fail, and each has its own message, so the text tells
// which step went wrong.
std::expected<std::string, std::string> own_user_sid(Accounts& accounts) {
  auto sid = accounts.own_user();
  if (!sid) return std::unexpected(step_error("Could not inspect the account SID", sid.error().code));
  return sid_to_string(*sid);
}

}  // namespace stepwell::windows
