// Registry access over the file-backed store, with every fault hook.
#include "stepwell/windows/file_registry.hpp"
#include "stepwell/windows/registry.hpp"
#include "stepwell/windows/text.hpp"
#include "support/world.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

namespace sw = stepwell::windows;
namespace reg = stepwell::windows::registry;
using stepwell::RegistryScope;
using stepwell::testing::kPlayerSid;

// Checks opening, reading, validating, enumerating and deleting registry keys against a store kept
// in files. Tests write their starting values with put, which uses a store of its own, and then
// open another store on the same folder, so data passes between them through the files alone. Each
// store has its own call counter and faults, which keeps the setup from using up a numbered
// failure. Results are mostly nested: an error, success with nothing found, or success with a
// value.
std::vector<std::uint8_t> sz(std::string_view text, bool nul = true) {
  auto bytes = sw::to_utf16le(*sw::utf8_to_utf16(text));
  // The terminator is two zero bytes in UTF-16. Without it, sz("a", false) is just {'a', 0}, which
  // validate_value refuses for a string.
  if (nul) bytes += std::string(2, '\0');
  return {bytes.begin(), bytes.end()};
}

// Starts from default faults, so a test names only the hooks it needs. The callback runs at once,
// which lets callers capture loop variables by reference.
sw::RegistryFaults faults(const std::function<void(sw::RegistryFaults&)>& set) {
  sw::RegistryFaults f;
  set(f);
  return f;
}

class StepwellRegistry : public ::testing::Test {
 protected:
  stepwell::testing::World world;
  std::filesystem::path folder = world.root() / "registry";

  // Writes a value under the player's hive through the store itself.
  void put(std::string_view path, std::string_view name, std::uint32_t kind, std::vector<std::uint8_t> data,
           RegistryScope scope = RegistryScope::user) {
    // The second argument allows changes to the machine hive, which StringReads needs for its
    // large values; MachineChangesNeedElevation shows the refusal without it.
    sw::FileRegistry store(folder, true);
    auto key = reg::open_key(store, scope, kPlayerSid, path, true, true);
    // The key may be an error or merely absent, and the message tells the two apart. A failed
    // assertion here leaves only put, not the test that called it.
    ASSERT_TRUE(key && *key) << (key ? "absent" : key.error());
    ASSERT_EQ(store.set_value((*key)->get(), name, kind, data), sw::kSuccess);
  }
};

TEST_F(StepwellRegistry, PathAndSidRules) {
  sw::FileRegistry store(folder, false);
  // Covers an empty path, a leading, trailing or doubled backslash, the components "." and "..",
  // and a forward slash.
  for (auto bad : {"", "\\A", "A\\", "A\\\\B", "A\\.\\B", "A\\..", "A/B"}) {
    auto r = reg::open_key(store, RegistryScope::machine, "", bad, false, false);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), "Invalid registry path.");
  }
  // S-1-5-18 is the well-known LocalSystem account, not a player, so the user scope refuses it.
  auto system = reg::open_key(store, RegistryScope::user, "S-1-5-18", "Software", false, false);
  EXPECT_EQ(system.error(), "Invalid player registry SID.");
  EXPECT_EQ(store.calls(), 0u);  // refused before any key is touched
}

TEST_F(StepwellRegistry, CreatesEveryComponentAndIgnoresCase) {
  put("Software\\Orvalinde\\Orvalinde Launcher", "", sw::kRegSz, sz("C:\\Games\\Launcher"));
  sw::FileRegistry store(folder, false);
  auto text = reg::read_string(store, RegistryScope::user, kPlayerSid, "SOFTWARE\\orvalinde\\ORVALINDE LAUNCHER", "");
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, "C:\\Games\\Launcher");
  // A missing key is a success that holds nothing, not an error, even when its parent is missing
  // too.
  auto missing = reg::open_key(store, RegistryScope::user, kPlayerSid, "Software\\Nope\\Deeper", false, false);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(StepwellRegistry, MachineChangesNeedElevation) {
  sw::FileRegistry store(folder, false);
  auto r = reg::open_key(store, RegistryScope::machine, "", "Software\\X", true, true);
  ASSERT_FALSE(r.has_value());
  // Windows error 5 is access denied.
  EXPECT_EQ(r.error(), "Registry key open failed (Windows error 5).");
}

TEST_F(StepwellRegistry, LinkKeysAreRefusedAtAnyDepth) {
  // The child has to be written first: once Linked holds the link value, open_key refuses every
  // path through it, including the one put would use.
  put("Software\\Linked\\Below", "v", sw::kRegDword, {1, 0, 0, 0});
  put("Software\\Linked", "SymbolicLinkValue", sw::kRegLink, sz("\\Registry\\Machine\\Software", false));
  sw::FileRegistry store(folder, false);
  // The second path reaches the link as a parent, so checking only the final key would miss it.
  for (auto path : {"Software\\Linked", "Software\\Linked\\Below"}) {
    auto r = reg::open_key(store, RegistryScope::user, kPlayerSid, path, false, false);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error(), "A registry symbolic link is not allowed.");
  }
}

TEST_F(StepwellRegistry, ValueRules) {
  // The last element says whether the value is accepted. Strings need an even byte count and a
  // terminator, so {'a', 0, 0} fails with three bytes. A DWORD needs exactly 4 bytes and a QWORD
  // 8. The multi-string {'a', 0, 0, 0} ends its one string but not the list. The last three kinds
  // are refused whatever they hold.
  const std::tuple<std::uint32_t, std::vector<std::uint8_t>, bool> cases[] = {
      {sw::kRegSz, sz("a"), true},
      {sw::kRegSz, sz("a", false), false},
      {sw::kRegSz, {'a', 0, 0}, false},
      {sw::kRegExpandSz, sz(""), true},
      {sw::kRegBinary, {}, true},
      {sw::kRegDword, {1, 0, 0}, false},
      {sw::kRegDword, {1, 0, 0, 0}, true},
      {sw::kRegQword, std::vector<std::uint8_t>(8), true},
      {sw::kRegQword, std::vector<std::uint8_t>(4), false},
      {sw::kRegMultiSz, {0, 0, 0, 0}, true},
      {sw::kRegMultiSz, {'a', 0, 0, 0}, false},
      {sw::kRegNone, {}, false},
      {sw::kRegDwordBigEndian, {0, 0, 0, 1}, false},
      {sw::kRegLink, sz("x"), false},
  };
  for (const auto& [kind, data, ok] : cases) {
    auto r = reg::validate_value({"v", kind, data});
    EXPECT_EQ(r.has_value(), ok) << kind << " " << data.size();
    if (!r) EXPECT_EQ(r.error(), "Unsupported or malformed launcher registry value.");
  }
  // The explicit length keeps the embedded null, where a plain literal would end at "a". The name
  // on the next line is one character over the registry's limit of 16383.
  EXPECT_EQ(reg::validate_value({std::string("a\0b", 3), sw::kRegBinary, {}}).error(), "Invalid launcher registry value.");
  EXPECT_EQ(reg::validate_value({std::string(16384, 'n'), sw::kRegBinary, {}}).error(), "Invalid launcher registry value.");
}

TEST_F(StepwellRegistry, StringReads) {
  put("K", "empty", sw::kRegSz, sz(""));
  put("K", "embedded", sw::kRegSz, sz(std::string("a\0b", 3)));
  put("K", "dword", sw::kRegDword, {7, 0, 0, 0});
  // These bytes are the little-endian unit 0xD800, a high surrogate with no partner, followed by
  // the terminator.
  put("K", "lone", sw::kRegSz, {0x00, 0xD8, 0, 0});
  // The large values live in the other hive so the small reads stay quick.
  put("Big", "max", sw::kRegBinary, std::vector<std::uint8_t>(1048576), RegistryScope::machine);
  // One byte over the accepted maximum of 1048576, which "max" meets exactly.
  put("Big", "over", sw::kRegBinary, std::vector<std::uint8_t>(1048577), RegistryScope::machine);
  sw::FileRegistry store(folder, false);
  auto read = [&](std::string_view name) { return reg::read_string(store, RegistryScope::user, kPlayerSid, "K", name); };
  // An empty string is still a value; only "absent" below gives an empty optional.
  EXPECT_EQ(**read("empty"), "");
  EXPECT_EQ(read("embedded").error(), "Registry string contains an embedded null.");
  EXPECT_EQ(read("dword").error(), "Expected a registry string.");
  EXPECT_EQ(read("lone").error(), "Invalid UTF-16 registry string.");
  EXPECT_FALSE(read("absent")->has_value());
  auto big = reg::open_key(store, RegistryScope::machine, "", "Big", false, false);
  EXPECT_EQ((*reg::read_value(**big, "max"))->data.size(), 1048576u);
  EXPECT_EQ(reg::read_value(**big, "over").error(), "Launcher registry value is too large.");
  auto key = reg::open_key(store, RegistryScope::user, kPlayerSid, "K", false, false);
  EXPECT_EQ(**reg::read_dword(**key, "dword"), 7u);
  EXPECT_EQ(reg::read_dword(**key, "empty").error(), "Expected a registry DWORD.");
}

TEST_F(StepwellRegistry, FailingNthCallGivesTheOperationsStatus) {
  // With two components the call numbers are fixed. Call 5 is the open of B, after an open and a
  // link check each for the hive and A; call 7 is the size query.
  put("A\\B", "v", sw::kRegSz, sz("x"));
  // Calls of one read_string: open HKU\sid, link check, open A, link check,
  // open B, link check, size query, data query.
  const std::pair<std::uint32_t, const char*> cases[] = {
      {1, "Registry key open failed (Windows error 1012)."},
      {2, "Registry link inspection failed (Windows error 1012)."},
      {5, "Registry key open failed (Windows error 1012)."},
      {7, "Registry value size read failed (Windows error 1012)."},
      {8, "Registry value read failed (Windows error 1012)."},
  };
  for (auto [n, message] : cases) {
    // A new store for each case starts the count at one again.
    sw::FileRegistry store(folder, false, faults([&](sw::RegistryFaults& f) { f.fail_call = n; f.fail_status = sw::kCantRead; }));
    auto r = reg::read_string(store, RegistryScope::user, kPlayerSid, "A\\B", "v");
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error(), message);
  }
}

TEST_F(StepwellRegistry, GrowingValueIsReadAgainThreeTimesAtMost) {
  put("A", "v", sw::kRegBinary, {1, 2});
  for (int growths : {1, 2}) {
    // Writes the two-byte value again so that each pass starts from the same size; it then grows
    // by one byte per growth, giving 3 and 4.
    put("A", "v", sw::kRegBinary, {1, 2});
    sw::FileRegistry store(folder, false, faults([&](sw::RegistryFaults& f) { f.grow_value = "v"; f.grow_times = growths; }));
    auto key = reg::open_key(store, RegistryScope::user, kPlayerSid, "A", false, false);
    auto v = reg::read_value(**key, "v");
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ((*v)->data.size(), 2u + static_cast<std::size_t>(growths));
  }
  // Three growths spoil all three attempts, so the read gives up instead of returning a partial
  // value.
  sw::FileRegistry store(folder, false, faults([&](sw::RegistryFaults& f) { f.grow_value = "v"; f.grow_times = 3; }));
  auto key = reg::open_key(store, RegistryScope::user, kPlayerSid, "A", false, false);
  EXPECT_EQ(reg::read_value(**key, "v").error(), "Launcher registry changed repeatedly while being read.");
}

TEST_F(StepwellRegistry, KeyAppearingBeforeCreateFails) {
  // The key is missing when looked up but exists by the time it is created. open_key must report
  // this and not adopt a key that someone else made.
  sw::FileRegistry store(folder, true, faults([&](sw::RegistryFaults& f) { f.appear_on_create = "New"; }));
  auto r = reg::open_key(store, RegistryScope::machine, "", "Software\\New", true, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Launcher registry changed while a missing key was created.");
}

TEST_F(StepwellRegistry, EnumerationInOrderAndVanishingValue) {
  put("A", "b", sw::kRegDword, {1, 0, 0, 0});
  put("A", "", sw::kRegSz, sz("d"));
  put("A", "a", sw::kRegBinary, {9});
  {
    sw::FileRegistry store(folder, false);
    auto key = reg::open_key(store, RegistryScope::user, kPlayerSid, "A", false, false);
    auto values = reg::enumerate_values(**key);
    ASSERT_TRUE(values.has_value()) << values.error();
    ASSERT_EQ(values->size(), 3u);
    // Values come back in the order they were written, not sorted by name.
    EXPECT_EQ((*values)[0].name, "b");
    EXPECT_EQ((*values)[1].name, "");
    EXPECT_EQ((*values)[2].data, std::vector<std::uint8_t>{9});
  }
  // A value that disappears midway fails the whole enumeration; the two that remain are not
  // returned as if they were complete.
  sw::FileRegistry store(folder, false, faults([&](sw::RegistryFaults& f) { f.vanish_on_enum = ""; }));
  auto key = reg::open_key(store, RegistryScope::user, kPlayerSid, "A", false, false);
  EXPECT_EQ(reg::enumerate_values(**key).error(), "Launcher registry changed during enumeration.");
}

TEST_F(StepwellRegistry, SubkeysAndDeletion) {
  put("P\\Leaf\\Child", "v", sw::kRegDword, {1, 0, 0, 0});
  sw::FileRegistry store(folder, false);
  auto leaf = reg::open_key(store, RegistryScope::user, kPlayerSid, "P\\Leaf", false, false);
  // A key with a child is refused for both reading and deletion, so nothing below it is lost
  // unnoticed. Deleting the child first makes the key deletable.
  EXPECT_EQ(reg::enumerate_values(**leaf).error(), "Unexpected subkeys in launcher registration.");
  EXPECT_EQ(reg::delete_key(store, RegistryScope::user, kPlayerSid, "P\\Leaf").error(),
            "Unexpected subkeys in launcher registration.");
  EXPECT_TRUE(reg::delete_key(store, RegistryScope::user, kPlayerSid, "P\\Leaf\\Child").has_value());
  EXPECT_TRUE(reg::delete_key(store, RegistryScope::user, kPlayerSid, "P\\Leaf").has_value());
  EXPECT_FALSE(reg::open_key(store, RegistryScope::user, kPlayerSid, "P\\Leaf", false, false)->has_value());
  // Deleting a key that does not exist succeeds, so a deletion can be repeated. A path of one
  // component is refused outright.
  EXPECT_TRUE(reg::delete_key(store, RegistryScope::user, kPlayerSid, "Nowhere\\Leaf").has_value());
  EXPECT_EQ(reg::delete_key(store, RegistryScope::user, kPlayerSid, "Top").error(), "Invalid registry deletion path.");
}

}  // namespace
