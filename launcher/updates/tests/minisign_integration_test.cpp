// Signatures made by the minisign program with a key pair made for the run.

#include "launcher/updates/minisign.hpp"

#include <gtest/gtest.h>

#include "testing/support/command.hpp"
#include "testing/support/temp_dir.hpp"

namespace {

namespace up = launcher::updates;
using testing_support::read_file;
using testing_support::run_command;
using testing_support::write_file;

// The key pairs and the message are made once and shared by the tests, which change only copies in
// memory.
class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testing_support::TempDir("orv-minisign");
    // -W makes a key without a password, so no prompt holds up the run.
    const auto r = run_command({"minisign", "-G", "-W", "-p", (*dir / "k.pub").string(), "-s", (*dir / "k.key").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto other = run_command({"minisign", "-G", "-W", "-p", (*dir / "o.pub").string(), "-s", (*dir / "o.key").string()});
    ASSERT_EQ(other.exit_code, 0) << other.err;
    write_file(*dir / "installer.bin", std::string(100000, 'x') + "the installer");
  }
  static void TearDownTestSuite() { delete dir; }

  // Each call writes the same installer.sig, so only the returned text stays valid after the next
  // one.
  static std::string sign(const std::string& key, bool legacy) {
    std::vector<std::string> argv{"minisign", "-S", "-s", (*dir / key).string(), "-m", (*dir / "installer.bin").string(),
                                  "-x", (*dir / "installer.sig").string(), "-t", "launcher 1.0.129"};
    // Position 2 is just after "-S".
    if (legacy) argv.insert(argv.begin() + 2, "-l");
    const auto r = run_command(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return read_file(*dir / "installer.sig");
  }
  static std::vector<std::uint8_t> message() {
    const auto text = read_file(*dir / "installer.bin");
    return {text.begin(), text.end()};
  }
  // value() throws when the file does not parse, which fails the test at once.
  static up::MinisignPublicKey key(const std::string& name) { return up::parse_public_key(read_file(*dir / name)).value(); }

  static testing_support::TempDir* dir;
};

testing_support::TempDir* Minisign::dir = nullptr;

TEST_F(Minisign, PrehashedAndLegacySignaturesVerify) {
  EXPECT_TRUE(up::verify(message(), sign("k.key", false), key("k.pub")));
  EXPECT_TRUE(up::verify(message(), sign("k.key", true), key("k.pub")));
}

TEST_F(Minisign, TheKeyTravelsAsOneBase64Line) {
  const auto r = run_command({"base64", "-w0", (*dir / "k.pub").string()});
  ASSERT_EQ(r.exit_code, 0);
  // 152 characters stand for 112 to 114 bytes, the length of the two-line key file.
  EXPECT_EQ(r.out.size(), 152u);
  auto parsed = up::parse_public_key_base64(r.out);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->key, key("k.pub").key);
  EXPECT_FALSE(up::parse_public_key_base64("not base64!"));
}

TEST_F(Minisign, TamperingIsRefused) {
  const auto signature = sign("k.key", false);
  auto bytes = message();
  // One flipped bit is enough; the signature text itself stays intact.
  bytes[10] ^= 1;
  EXPECT_EQ(up::verify(bytes, signature, key("k.pub")).error(), "the signature does not match the file");
  // File and signature belong together here, so only the key id can differ.
  EXPECT_EQ(up::verify(message(), signature, key("o.pub")).error(), "the signature was made with another key");

  auto edited = signature;
  // The signature over the file is untouched by this edit and still verifies, so the error has to
  // come from the global signature.
  edited.replace(edited.find("launcher 1.0.129"), 16, "launcher 9.9.999");
  EXPECT_EQ(up::verify(message(), edited, key("k.pub")).error(), "the trusted comment does not match its signature");

  auto broken = signature;
  // The start of the base64 line. '*' is outside the alphabet, so decoding fails before any
  // cryptography.
  const auto second_line = broken.find('\n') + 1;
  broken[second_line + 3] = '*';
  EXPECT_EQ(up::verify(message(), broken, key("k.pub")).error(), "the signature is invalid base64");
  // One line instead of four fails the layout check.
  EXPECT_FALSE(up::verify(message(), "garbage", key("k.pub")));
}

}  // namespace
