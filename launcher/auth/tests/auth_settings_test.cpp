/*
 * Checks the text-level helpers of the sign-in against fixed inputs and expected literals:
 * deriving the API and site addresses from one configured base, building the authorize and
 * register addresses, form coding, and the PKCE secrets. The tables run one function over many
 * inputs and print the failing input. The random secrets are checked by length and by being
 * distinct, as their content cannot be predicted.
 */
#include <gtest/gtest.h>

#include <set>

#include "launcher/auth/auth_settings.hpp"
#include "launcher/auth/pkce.hpp"
#include "launcher/net/form.hpp"

namespace launcher::auth {
namespace {

// The fallback origin is what the "not a url" row ends up with, extended by /api/v3.
AuthConfig config_with(std::string base) {
  AuthConfig config;
  config.api_base_setting = std::move(base);
  config.api_origin_fallback = "https://api.maker.example";
  config.client_id = "7";
  return config;
}

// Trailing slashes are ignored when the ending is examined, so /api/v3// becomes /api/v3, but a
// base that does not end in api or api/v3 keeps even its slash.
TEST(AuthSettings, ApiBaseNormalisesToV3OrStaysAsConfigured) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://api.maker.example/api", "https://api.maker.example/api/v3"},
      {"https://api.maker.example/api/", "https://api.maker.example/api/v3"},
      {"https://api.maker.example/api/v3//", "https://api.maker.example/api/v3"},
      {"http://127.0.0.1:8080/base/api", "http://127.0.0.1:8080/base/api/v3"},
      // Too short, or another ending: as configured.
      {"https://api.maker.example/", "https://api.maker.example/"},
      {"https://api.maker.example/ap", "https://api.maker.example/ap"},
      {"https://api.maker.example/v2", "https://api.maker.example/v2"},
      // Not a URL: the maker's origin.
      {"not a url", "https://api.maker.example/api/v3"},
  };
  for (const auto& [configured, expected] : cases) {
    EXPECT_EQ(api_base_url(config_with(configured)).api_base, expected) << configured;
  }
  EXPECT_EQ(api_base_url(config_with("https://x.example/api")).client_id, "7");
}

// A leading "api." label is dropped and other names stay. Loopback hosts keep their scheme but
// move to port 3000, losing path, query and fragment. Unparsable input gives the fallback exactly
// as passed.
TEST(AuthSettings, WebSiteBaseFollowsTheApiHost) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://api.maker.example/api/v3", "https://maker.example/"},
      {"http://localhost:9000/api/v3?x=1#f", "http://localhost:3000/"},
      {"https://127.0.0.1:4443/api/v3", "https://127.0.0.1:3000/"},
      {"https://auth.maker.example/api/v3", "https://auth.maker.example/"},
      {"nonsense", "https://site.example"},
  };
  for (const auto& [api, expected] : cases) EXPECT_EQ(web_base_url(api, "https://site.example"), expected) << api;
}

// Plain relative resolution would replace the last segment, v3, when the base lacks a trailing
// slash; both forms must keep it.
TEST(AuthSettings, JoinResolvesBelowTheBase) {
  EXPECT_EQ(join_url("https://api.maker.example/api/v3", "oauth/token").value(),
            "https://api.maker.example/api/v3/oauth/token");
  EXPECT_EQ(join_url("https://api.maker.example/api/v3/", "auth/revoke").value(),
            "https://api.maker.example/api/v3/auth/revoke");
  EXPECT_FALSE(join_url("no scheme here", "oauth/token"));
}

TEST(AuthSettings, AuthorizeAndRegisterAddressesCarryTheFormEncodedParameters) {
  AuthSettings settings{.api_base = "https://api.maker.example/api/v3", .client_id = "7", .scopes = {}};
  const auto authorize = authorize_url(settings, "http://127.0.0.1:5000/callback", "CH-_", "ST").value();
  EXPECT_EQ(authorize,
            "https://api.maker.example/api/v3/oauth/authorize?client_id=7&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%"
            "2Fcallback&response_type=code&code_challenge=CH-_&code_challenge_method=S256&state=ST");
  settings.scopes = {"openid", "profile"};
  EXPECT_TRUE(authorize_url(settings, "r", "c", "s").value().ends_with("&state=s&scope=openid+profile"));
  // The nested address is encoded whole, so its own ?y=1 stays inside the redirect parameter.
  EXPECT_EQ(register_url("http://127.0.0.1:3000/", "https://a.example/x?y=1 2").value(),
            "http://127.0.0.1:3000/register?redirect=https%3A%2F%2Fa.example%2Fx%3Fy%3D1+2");
}

TEST(AuthSettings, FormDecodingTakesPlusAsSpaceAndReplacesInvalidText) {
  const auto pairs = net::form_decode("state=a+b%2B&state=second&code=&bad=%ff&x=%zz");
  ASSERT_EQ(pairs.size(), 5u);
  // Plus becomes a space before percent decoding, so %2B survives as a real plus.
  EXPECT_EQ(*net::first_value(pairs, "state"), "a b+");
  EXPECT_EQ(*net::first_value(pairs, "code"), "");
  EXPECT_EQ(*net::first_value(pairs, "bad"), "\xEF\xBF\xBD");
  EXPECT_EQ(*net::first_value(pairs, "x"), "%zz");
  // An absent name gives a null pointer, whereas "code=" above gives a pointer to an empty string.
  EXPECT_EQ(net::first_value(pairs, "error"), nullptr);
  EXPECT_EQ(net::form_encode("a b*-._~/\xC3\xA9"), "a+b*-._%7E%2F%C3%A9");
}

TEST(Pkce, SecretsHaveTheirLengthsAndTheChallengeIsS256) {
  // Four bytes give six characters without padding, and these bytes exercise both - and _.
  EXPECT_EQ(base64url(std::vector<unsigned char>{0xfb, 0xff, 0xfe, 0x01}), "-__-AQ");
  EXPECT_EQ(code_challenge("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    const auto verifier = random_base64url(32).value();
    // Unpadded base64url needs 43 characters for 32 bytes (256 / 6, rounded up) and 22 for 16; a
    // SHA-256 challenge is 32 bytes too.
    EXPECT_EQ(verifier.size(), 43u);
    EXPECT_EQ(random_base64url(16).value().size(), 22u);
    EXPECT_EQ(code_challenge(verifier).size(), 43u);
    seen.insert(verifier);
  }
  EXPECT_EQ(seen.size(), 4u);
}

}  // namespace
}  // namespace launcher::auth
