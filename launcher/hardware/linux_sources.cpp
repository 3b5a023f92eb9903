// This machine's identity sources on Linux: the SMBIOS table the kernel
// exports (root only), the disks under the root file system through sysfs
// and udev's records, and CPUID. No TPM provider: the composite form serves.

#include <cpuid.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "launcher/hardware/identity.hpp"

namespace launcher::hardware {

namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The table as the firmware hands it: the 8-byte header (version from the
// entry point), then the structures.
std::optional<FirmwareFields> firmware_fields() {
  const auto entry = read_file("/sys/firmware/dmi/tables/smbios_entry_point");
  const auto table = read_file("/sys/firmware/dmi/tables/DMI");
  if (!entry || !table) return std::nullopt;
  std::uint8_t major = 0, minor = 0, revision = 0;
  if (entry->starts_with("_SM3_") && entry->size() >= 10) {
    major = static_cast<std::uint8_t>((*entry)[7]);
    minor = static_cast<std::uint8_t>((*entry)[8]);
    revision = static_cast<std::uint8_t>((*entry)[9]);
  } else if (entry->starts_with("_SM_") && entry->size() >= 8) {
    major = static_cast<std::uint8_t>((*entry)[6]);
    minor = static_cast<std::uint8_t>((*entry)[7]);
  }
  const auto length = static_cast<std::uint32_t>(table->size());
  std::vector<std::uint8_t> raw{0,
                                major,
                                minor,
                                revision,
                                static_cast<std::uint8_t>(length),
                                static_cast<std::uint8_t>(length >> 8),
                                static_cast<std::uint8_t>(length >> 16),
                                static_cast<std::uint8_t>(length >> 24)};
  raw.insert(raw.end(), table->begin(), table->end());
  return parse_smbios(raw);
}

// The whole disks below a block device: a partition's disk, and for a
// mapped or RAID device the disks of its parts.
void disks_of(const fs::path& device, std::set<fs::path>& out, int depth = 0) {
  std::error_code ec;
  if (depth > 8) return;
  const fs::path slaves = device / "slaves";
  if (fs::is_directory(slaves, ec) && !fs::is_empty(slaves, ec)) {
    for (const auto& entry : fs::directory_iterator(slaves, ec)) disks_of(fs::canonical(entry.path(), ec), out, depth + 1);
    return;
  }
  if (fs::exists(device / "partition", ec)) return disks_of(device.parent_path(), out, depth + 1);
  out.insert(device);
}

// A disk's serial when its bus counts (ATA and SATA, SCSI, NVMe; not USB,
// virtio or unknown): udev's record first, else sysfs.
std::optional<std::string> disk_serial(const fs::path& disk) {
  const auto dev = read_file(disk / "dev");
  if (!dev) return std::nullopt;
  std::string numbers(*dev);
  while (!numbers.empty() && (numbers.back() == '\n' || numbers.back() == ' ')) numbers.pop_back();
  std::string bus;
  std::optional<std::string> serial;
  if (auto record = read_file("/run/udev/data/b" + numbers)) {
    std::string line;
    std::istringstream lines(*record);
    while (std::getline(lines, line)) {
      if (line.starts_with("E:ID_BUS=")) bus = line.substr(9);
      if (line.starts_with("E:ID_SERIAL_SHORT=")) serial = line.substr(18);
    }
  }
  if (bus.empty() && disk.filename().string().starts_with("nvme")) bus = "nvme";
  if (!serial) {
    for (const char* file : {"device/serial", "serial"}) {
      if (auto text = read_file(disk / file)) {
        serial = *text;
        break;
      }
    }
  }
  if (bus != "ata" && bus != "scsi" && bus != "nvme") return std::nullopt;
  if (!serial) return std::nullopt;
  return normalise_serial(*serial);
}

std::vector<std::string> root_disk_serials() {
  struct stat root {};
  if (::stat("/", &root) != 0) return {};
  std::error_code ec;
  const fs::path device = fs::canonical(
      "/sys/dev/block/" + std::to_string(major(root.st_dev)) + ":" + std::to_string(minor(root.st_dev)), ec);
  if (ec) return {};
  std::set<fs::path> disks;
  disks_of(device, disks);
  std::vector<std::string> serials;
  for (const auto& disk : disks) {
    if (auto serial = disk_serial(disk)) serials.push_back(*serial);
  }
  return serials;
}

}  // namespace

ProcessorWords processor_words() {
  ProcessorWords words;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    words.eax = a;
    words.ebx = b & 0x00FFFFFFu;  // bits 24 to 31: the APIC id of the core that ran it
    words.ecx = c;
    words.edx = d;
  }
  if (__get_cpuid_max(0x80000000u, nullptr) >= 0x80000001u && __get_cpuid(0x80000001u, &a, &b, &c, &d)) {
    words.extended_ecx = c;
  }
  return words;
}

CompositeInputs machine_inputs() { return CompositeInputs{firmware_fields(), root_disk_serials(), processor_words()}; }

std::optional<std::string> tpm_identity() { return std::nullopt; }

}  // namespace launcher::hardware
