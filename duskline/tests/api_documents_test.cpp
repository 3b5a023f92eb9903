// The API's documents byte for byte (product state, disk space, displays),
// and the route logic that reads no agent state over fakes: the disk choice
// over a fake volume list, the display walk, mode table and maker rules over
// a fake display source.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "duskline/api/handlers/available_disk_space.hpp"
#include "duskline/api/json_text.hpp"
#include "duskline/api/product_state_document.hpp"
#include "duskline/displays/displays.hpp"

namespace {

namespace api = duskline::api;
namespace ps = duskline::patch_state;
namespace errors = duskline::errors;
namespace dd = duskline::displays;
namespace pd = platform::displays;
namespace handlers = duskline::api::handlers;

TEST(DusklineApiJsonText, Numbers) {
  // Whole numbers keep a ".0" and negative zero keeps its sign, so the value still reads as a
  // floating-point number. NaN and both infinities become null, because JSON has no way to write
  // them.
  const std::pair<double, const char*> cases[] = {
      {100.0, "100.0"}, {0.0, "0.0"}, {-0.0, "-0.0"}, {0.1, "0.1"}, {12.5, "12.5"}, {1.0 / 3, "0.3333333333333333"},
      {1e21, "1e+21"},  {5e-324, "5e-324"}, {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, text] : cases) {
    std::string out;
    api::json_text::append_double(out, value);
    EXPECT_EQ(out, text);
  }
  std::string out;
  // The largest 64-bit value needs more digits than a double can hold exactly, so a detour through
  // double would change the text.
  api::json_text::append_uint(out, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(out, "18446744073709551615");
  // The append functions add to what is already there, so the string must be emptied before the
  // next check.
  out.clear();
  api::json_text::append_string(out, "a\"\\\n\x01\xc3\xa9\xff");
  EXPECT_EQ(out, "\"a\\\"\\\\\\n\\u0001\xc3\xa9\xef\xbf\xbd\"");
}

// Only the overall progress and the speed vary between cases; the byte counts, the remaining time
// and the repair progress are fixed so that the expected texts can repeat them.
ps::ProductProgress progress(double overall, double speed) { return ps::ProductProgress{overall, 200, 100, speed, 3000, 0}; }

TEST(DusklineApiProductState, GoldenDocuments) {
  struct Case {
    ps::ProductState state;
    std::string json;
  };
  ps::ProductState running;
  running.state = ps::ProductStatus::UpToDate;
  running.game_running = true;
  // A speed that is not a number keeps its key and prints null, unlike an unset optional, whose
  // key is left out.
  ps::ProductState nan_speed;
  nan_speed.state = ps::ProductStatus::Updating;
  nan_speed.progress = progress(50, std::nan(""));
  // With neither progress nor error set, the background object shrinks to its state alone.
  ps::ProductState waiting;
  waiting.state = ps::ProductStatus::UpToDate;
  waiting.background = ps::BackgroundDownloadState{ps::BackgroundDownloadStatus::WaitingForExit, std::nullopt, std::nullopt};
  // Only the pid of the locking process is known, so its entry must hold that one key and no nulls
  // for the others.
  ps::ProductState locked;
  locked.state = ps::ProductStatus::OutOfDate;
  locked.error = errors::CodedError{errors::ErrorCode::FileLocked, "target file is locked",
                                    errors::PatchTargetFileContext{"/g/a.pak", "/g", {{std::nullopt, 42, std::nullopt}}}};
  ps::ProductState plain_error;
  plain_error.state = ps::ProductStatus::OutOfDate;
  plain_error.error = errors::CodedError{errors::ErrorCode::DownloadFailed, "download failed", std::nullopt};
  // Sets every optional part at once, which pins the order of the keys as well as their form. The
  // background error has no context, so no context key may appear there either.
  ps::ProductState everything;
  everything.state = ps::ProductStatus::Repairing;
  everything.error = errors::CodedError{errors::ErrorCode::Cancelled, "x", std::nullopt};
  everything.progress = progress(100, 1.5);
  everything.download_estimate = ps::DownloadEstimate{10, 20};
  everything.game_ready = true;
  everything.game_running = true;
  everything.background = ps::BackgroundDownloadState{ps::BackgroundDownloadStatus::Failed, progress(12.25, 0),
                                                      errors::CodedError{errors::ErrorCode::DiskFull, "full", std::nullopt}};
  everything.download = progress(0.5, 8);
  const std::string p100 = R"({"overall_progress":100.0,"total_bytes_to_download":200,"total_bytes_downloaded":100,"current_speed_mbps":1.5,"total_time_remaining_ms":3000,"repair_progress":0.0})";
  const Case cases[] = {
      {ps::ProductState{ps::ProductStatus::UpToDate, {}, {}, {}, false, false, {}, {}}, R"({"state":"up_to_date"})"},
      {ps::ProductState{ps::ProductStatus::CheckingForUpdate, {}, {}, {}, false, false, {}, {}},
       R"({"state":"checking_for_update"})"},
      {running, R"({"state":"up_to_date","game_running":true})"},
      {nan_speed,
       R"({"state":"updating","progress":{"overall_progress":50.0,"total_bytes_to_download":200,"total_bytes_downloaded":100,"current_speed_mbps":null,"total_time_remaining_ms":3000,"repair_progress":0.0}})"},
      {waiting, R"({"state":"up_to_date","background":{"state":"waiting_for_exit"}})"},
      {locked,
       R"({"state":"out_of_date","error":{"code":"file_locked","message":"target file is locked","context":{"kind":"patch_target_file","path":"/g/a.pak","directory":"/g","locking_processes":[{"pid":42}]}}})"},
      {plain_error, R"({"state":"out_of_date","error":{"code":"download_failed","message":"download failed"}})"},
      {everything,
       R"({"state":"repairing","error":{"code":"cancelled","message":"x"},"progress":)" + p100 +
           R"(,"download_estimate":{"compressed_bytes":10,"uncompressed_bytes":20},"game_ready":true,"game_running":true,"background":{"state":"failed","progress":{"overall_progress":12.25,"total_bytes_to_download":200,"total_bytes_downloaded":100,"current_speed_mbps":0.0,"total_time_remaining_ms":3000,"repair_progress":0.0},"error":{"code":"disk_full","message":"full"}},"download":{"overall_progress":0.5,"total_bytes_to_download":200,"total_bytes_downloaded":100,"current_speed_mbps":8.0,"total_time_remaining_ms":3000,"repair_progress":0.0}})"},
  };
  // Compares text rather than parsed JSON, so a change in key order or number format fails too.
  for (const auto& c : cases) EXPECT_EQ(api::product_state_json(c.state), c.json);
  // The index is cast to the enum, so this list must follow the enum's order. A status inserted in
  // the middle shifts the later names and fails here; one added at the end is checked only once
  // the list and the count are extended.
  const char* names[] = {"up_to_date", "installing_dependencies", "updating", "paused", "canceling", "out_of_date",
                         "not_installed", "repairing", "checking_for_update"};
  for (int i = 0; i < 9; ++i)
    EXPECT_EQ(api::product_state_json(ps::ProductState{static_cast<ps::ProductStatus>(i), {}, {}, {}, false, false, {}, {}}),
              std::string(R"({"state":")") + names[i] + "\"}");
  // Follows the order of the background enum in the same way.
  const char* background[] = {"downloading", "waiting", "waiting_for_exit", "paused", "complete", "failed"};
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(api::background_status_json_name(static_cast<ps::BackgroundDownloadStatus>(i)), background[i]);
}

TEST(DusklineApiDiskSpace, ChoiceOverFakeVolumes) {
  using platform::volumes::Volume;
  namespace fs = std::filesystem;
  // The expected choice is the volume with the longest mount point that holds the path in whole
  // components. On a tie the later entry wins, so /data gives 500 of 5000 rather than 200 of 2000.
  const std::vector<Volume> volumes = {
      {"/", 1000, 100},      {"/data", 2000, 200}, {"/data/games", 3000, 300},
      {"/data/g", 4000, 400}, {"/data", 5000, 500},  // mounted again over /data: the later one is what is seen
      {"/srv/zero", 0, 0},
  };
  // Paths that exist in this fake: these, and everything below /data/games/old.
  const std::vector<std::string> existing = {"/", "/data", "/data/games", "/data/games/old", "/srv", "/srv/zero"};
  // Takes the place of the real path lookup: a known path comes back resolved and anything else
  // fails with ENOENT, which is what makes the code under test climb to the parent folder.
  handlers::PathResolver resolve = [&](const fs::path& p) -> std::expected<fs::path, runtime::IoError> {
    const auto text = p.lexically_normal().string();
    for (const auto& e : existing)
      if (text == e) return fs::path(e);
    if (text.starts_with("/data/games/old/")) return fs::path(text);
    // Acts as a symbolic link: the disk must be chosen by the target, /data/games, and not by the
    // link's own place under the root.
    if (text == "/link") return fs::path("/data/games");
    return std::unexpected(runtime::IoError::from_errno(ENOENT));
  };
  // An empty error means success is expected, and only then are the two sizes compared.
  struct Case {
    std::string path;
    std::uint64_t available, total;
    std::string error;  // detail of a path_invalid failure
  };
  // Taken from the same error type that the resolver returns, so the test does not depend on the
  // system's wording.
  const std::string enoent = runtime::IoError::from_errno(ENOENT).to_string();
  // For /data/games/new/one/two the lookup fails three times, then finds /data/games, giving 300
  // of 3000. /other/deep/path climbs to the root. An empty or relative path runs out of parents
  // without finding anything, so the lookup error is reported. A volume of size zero is still a
  // valid answer.
  const Case cases[] = {
      {"/data/games/new/one/two", 300, 3000, ""},  // missing folders: the nearest existing ancestor's disk
      {"/data/games", 300, 3000, ""},
      {"/data/games/old/x", 300, 3000, ""},
      {"/data/gamesx", 500, 5000, ""},  // whole components only: not below /data/games (nor /data/g)
      {"/data", 500, 5000, ""},
      {"/link", 300, 3000, ""},
      {"/other/deep/path", 100, 1000, ""},
      {"/srv/zero", 0, 0, ""},
      {"", 0, 0, "cannot resolve path: " + enoent},
      {"relative/new", 0, 0, "cannot resolve path: " + enoent},
  };
  for (const auto& c : cases) {
    const auto r = handlers::disk_space_for(c.path, resolve, volumes);
    if (c.error.empty()) {
      // Stops the test on failure, since the lines below read the value. The message calls
      // error(), which is valid only when there is no value; the macro evaluates it only in that
      // case.
      ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().message;
      EXPECT_EQ(r->available_bytes, c.available) << c.path;
      EXPECT_EQ(r->total_bytes, c.total) << c.path;
    } else {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(r.error().code, errors::ErrorCode::PathInvalid);
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_FALSE(r.error().context);
    }
  }
  // No volume holds it (a network mount was left out of the list): the path as sent.
  const auto none = handlers::disk_space_for("/data/games//x", resolve, {{"/mnt/net", 1, 1}});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "no disk found for path: /data/games//x");
  // Byte counts are printed as full 64-bit integers, not rounded through a double.
  EXPECT_EQ(handlers::disk_space_json({std::numeric_limits<std::uint64_t>::max(), 7}),
            R"({"available_bytes":18446744073709551615,"total_bytes":7})");
}

TEST(DusklineApiDiskSpace, MountInfoAndFileSystemKinds) {
  namespace vol = platform::volumes;
  // The number of optional fields before the lone dash varies: none for /proc, one for the root,
  // two for the xfs mount. The file system type therefore has to be found from the dash and not by
  // a fixed column.
  const std::string text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "23 22 0:21 / /proc rw - proc proc rw\n"
      "24 22 0:5 / /dev rw - devtmpfs udev rw\n"
      "25 22 0:30 / /run/user/0 rw - tmpfs tmpfs rw\n"
      "26 22 0:40 / /mnt/my\\040games rw shared:3 master:2 - xfs /dev/sdb1 rw\n"
      "27 22 0:41 / /mnt/nas rw - nfs4 srv:/x rw\n"
      "28 22 0:42 / /mnt/win rw - cifs //h/s rw\n"
      "29 22 0:43 / /mnt/ssh rw - fuse.sshfs u@h: rw\n"
      "30 22 11:0 / /media/cd ro - iso9660 /dev/sr0 ro\n"
      "31 22 0:44 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
      "32 22 0:45 / /var/lib/x rw - overlay overlay rw\n"
      "garbage line\n";
  const auto mounts = vol::parse_mountinfo(text);
  // Twelve lines go in; the one without the expected fields is skipped and does not fail the rest.
  ASSERT_EQ(mounts.size(), 11u);
  // The kernel writes a space in a mount point as octal \040, which must be decoded before the
  // path can be compared with a real one.
  EXPECT_EQ(mounts[4].mount_point, "/mnt/my games");
  EXPECT_EQ(mounts[4].fs_type, "xfs");
  std::vector<std::string> local;
  for (const auto& m : mounts)
    if (vol::classify_fs_type(m.fs_type) == vol::FsKind::Local) local.push_back(m.mount_point);
  // Of the eleven mounts only ext4, xfs and overlay count as local. The memory, network, optical
  // and kernel file systems fall out, including sshfs, which is recognised behind its "fuse."
  // prefix.
  EXPECT_EQ(local, (std::vector<std::string>{"/", "/mnt/my games", "/var/lib/x"}));
  // Type names that do not occur in the text above, checked directly.
  EXPECT_EQ(vol::classify_fs_type("nfs"), vol::FsKind::Network);
  EXPECT_EQ(vol::classify_fs_type("smb3"), vol::FsKind::Network);
  EXPECT_EQ(vol::classify_fs_type("udf"), vol::FsKind::Optical);
  EXPECT_EQ(vol::classify_fs_type("ramfs"), vol::FsKind::Ram);
  EXPECT_EQ(vol::classify_fs_type("sysfs"), vol::FsKind::Pseudo);
}

// Windows-shaped display devices, modes and registry values.
class FakeDisplays final : public pd::DisplaySource {
 public:
  std::vector<pd::DisplayDevice> adapters;
  std::map<std::string, pd::DisplayDevice> monitors;  // by adapter name
  std::optional<pd::DisplayMode> current;
  std::vector<pd::DisplayMode> modes;
  std::map<std::string, std::string> registry;  // key path -> DriverVersion

  // An index past the end gives nothing, which is how a caller walking the adapters learns where
  // to stop. mode() ends its list the same way.
  std::optional<pd::DisplayDevice> adapter(std::uint32_t i) const override {
    return i < adapters.size() ? std::optional(adapters[i]) : std::nullopt;
  }
  // An adapter has at most one monitor here, at index 0. One missing from the map has none, which
  // leads to the "Unknown" name in the document.
  std::optional<pd::DisplayDevice> monitor(std::string_view name, std::uint32_t i) const override {
    auto it = monitors.find(std::string(name));
    return (i == 0 && it != monitors.end()) ? std::optional(it->second) : std::nullopt;
  }
  // Ignores the device name, as mode() does, so all adapters share one current mode and one mode
  // list.
  std::optional<pd::DisplayMode> current_mode(std::string_view) const override { return current; }
  std::optional<pd::DisplayMode> mode(std::string_view, std::uint32_t i) const override {
    return i < modes.size() ? std::optional(modes[i]) : std::nullopt;
  }
  std::optional<std::string> registry_driver_version(std::string_view key) const override {
    auto it = registry.find(std::string(key));
    return it == registry.end() ? std::nullopt : std::optional(it->second);
  }
};

TEST(DusklineDisplays, ModeTable) {
  struct Case {
    std::vector<pd::DisplayMode> modes;
    std::vector<dd::DisplayResolution> expected;
  };
  // A repeated 60 Hz entry is merged, and larger resolutions come first: 1920x1200 before
  // 1920x1080. Width and height each have their own lower limit, so 799x600 and 1024x599 both go
  // while 800x600 stays. A rate of 0 is dropped and 1 is kept; a resolution left without a rate
  // disappears.
  const Case cases[] = {
      {{{1920, 1080, 60}, {1920, 1080, 144}, {1920, 1080, 60}, {2560, 1440, 60}},
       {{2560, 1440, {60}}, {1920, 1080, {60, 144}}}},
      {{{800, 600, 60}, {799, 600, 60}, {1024, 599, 60}}, {{800, 600, {60}}}},
      {{{1024, 768, 0}, {1280, 720, 1}}, {{1280, 720, {1}}}},
      {{{1920, 1080, 60}, {1920, 1200, 60}, {1280, 1024, 75}}, {{1920, 1200, {60}}, {1920, 1080, {60}}, {1280, 1024, {75}}}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(dd::usable_resolutions(c.modes), c.expected);
}

TEST(DusklineDisplays, DriverRules) {
  // The third and fourth parts are joined and the last five characters kept, with a dot before the
  // final two: 15 and 6094 give 156094, then 56094, then 560.94. With 101 and 1 there are only
  // four characters, so the text comes back unchanged, as it does when there are not exactly four
  // parts.
  const std::pair<std::string, std::string> nvidia[] = {
      {"32.0.15.6094", "560.94"}, {"31.0.101.1", "31.0.101.1"}, {"1.2.3", "1.2.3"}, {"1.2.3.4.5", "1.2.3.4.5"},
      {"a.b.ccc.dd", "ccc.dd"},   {"", ""},
  };
  for (const auto& [raw, out] : nvidia) EXPECT_EQ(dd::nvidia_driver_version(raw), out) << raw;
  // The last two parts join to six bytes, so keeping five cuts through a two-byte character. The
  // result itself is not checked.
  EXPECT_NO_FATAL_FAILURE(dd::nvidia_driver_version("1.2.\xc3\xa9\xc3\xa9.\xc3\xa9"));  // bytes, never a crash

  FakeDisplays f;
  f.registry = {{"SYSTEM\\Video\\0000", "32.0.15.6094"}, {"SOFTWARE\\AMD\\CN", "24.5.1"}};
  const std::string key = "\\Registry\\Machine\\SYSTEM\\Video\\0000";
  struct Case {
    std::string gpu;
    std::string device_key;
    bool amd_key;
    std::optional<std::string> version;
  };
  // The prefix must match in case and be followed by a key that exists; otherwise there is no
  // version. That holds for AMD cards too, even with the AMD key present: its version replaces one
  // found through the device key but does not stand in for a missing one.
  const Case cases[] = {
      {"NVIDIA GeForce RTX", key, true, "560.94"},
      {"nvidia geforce", key, true, "32.0.15.6094"},  // the maker's name matches case-sensitively
      {"AMD Radeon RX", key, true, "24.5.1"},
      {"AMD Radeon RX", key, false, "32.0.15.6094"},
      {"Radeon Pro", key, true, "24.5.1"},
      {"Intel Arc", key, true, "32.0.15.6094"},
      {"AMD Radeon RX", "\\registry\\machine\\SYSTEM\\Video\\0000", true, std::nullopt},
      {"AMD Radeon RX", "SYSTEM\\Video\\0000", true, std::nullopt},
      {"NVIDIA", "\\Registry\\Machine\\", true, std::nullopt},
      {"Intel", "\\Registry\\Machine\\SYSTEM\\Video\\0001", true, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that erasing the AMD key in one does not carry over to the
    // next.
    auto source = f;
    if (!c.amd_key) source.registry.erase("SOFTWARE\\AMD\\CN");
    EXPECT_EQ(dd::driver_version_for(source, c.gpu, c.device_key), c.version) << c.gpu << " " << c.device_key;
  }
}

TEST(DusklineDisplays, CollectAndItsDocument) {
  FakeDisplays f;
  EXPECT_FALSE(dd::collect(f));  // no adapter at all
  f.adapters = {{"\\\\.\\DISPLAY1", "Basic Adapter", "", 1}, {"\\\\.\\DISPLAY2", "Other", "", 8}};
  EXPECT_FALSE(dd::collect(f));  // none carries the primary flag

  // The first two adapters have flags 1 and 8; this one adds bit 4, the primary flag, and is
  // chosen although it is last. The quotes in its name must come out escaped in the document.
  f.adapters.push_back({"\\\\.\\DISPLAY3", "NVIDIA GeForce \"X\"", "\\Registry\\Machine\\K", 4 | 1});
  f.registry = {{"K", "32.0.15.6094"}};
  f.current = pd::DisplayMode{640, 480, 59};  // reported though below the filter
  // The 640x480 mode is too small for the resolution list, yet it still appears as the current
  // mode, because the filter applies to the list alone.
  f.modes = {{1920, 1080, 60}, {1920, 1080, 144}, {640, 480, 59}};
  auto info = dd::collect(f);
  ASSERT_TRUE(info);
  EXPECT_EQ(dd::display_info_json(*info),
            R"({"gpu":"NVIDIA GeForce \"X\"","driver_version":"560.94","monitor":"Unknown","current":{"width":640,"height":480,"refresh_rate":59},"resolutions":[{"width":1920,"height":1080,"refresh_rates":[60,144]}]})");

  // The reverse of the first pass: now the monitor is known and the rest is gone. The version and
  // the current mode must print as null and the resolutions as an empty list, with no key left
  // out.
  f.monitors = {{"\\\\.\\DISPLAY3", {"\\\\.\\DISPLAY3\\Monitor0", "Wide Monitor", "", 0}}};
  f.current.reset();
  f.modes.clear();
  f.registry.clear();
  info = dd::collect(f);
  ASSERT_TRUE(info);
  EXPECT_EQ(dd::display_info_json(*info),
            R"({"gpu":"NVIDIA GeForce \"X\"","driver_version":null,"monitor":"Wide Monitor","current":null,"resolutions":[]})");
  // The pixel clock divided by the total pixels per frame, blanking included: 2200 x 1125 is
  // 2,475,000, and 148,500,000 over that is exactly 60.
  EXPECT_EQ(pd::refresh_rate_hz(148'500'000, 2200, 1125), 60u);
  // Here 2720 x 1481 is 4,028,320, which gives about 59.95. The rate must be rounded to the
  // nearest whole number, as cutting off the fraction would give 59.
  EXPECT_EQ(pd::refresh_rate_hz(241'500'000, 2720, 1481), 60u);  // 59.95
  EXPECT_EQ(pd::refresh_rate_hz(0, 2200, 1125), 0u);
  // A zero total would mean dividing by zero, so the rate is reported as 0, which the mode table
  // then drops.
  EXPECT_EQ(pd::refresh_rate_hz(148'500'000, 0, 1125), 0u);
}

}  // namespace
