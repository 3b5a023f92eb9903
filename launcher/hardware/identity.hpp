#pragma once
// The device identity the sign-in sends as `seed`: "1|2|" and the lowercase
// SHA-256 of the TPM endorsement key's public-key bytes, or "1|1|" and the
// uppercase SHA-256 of a composite stream over the firmware's serials and
// UUID (SMBIOS), the serials of the disks holding the root file system and
// the processor's signature words. Computed anew on each call; nothing is
// kept, logged or shown.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace launcher::hardware {

// The composite stream's section tags, each fed as 4 little-endian bytes.
// Fixed for good: changing one changes every machine's identity.
inline constexpr std::uint32_t kFirmwareTag = 0x574D5246;   // T1
inline constexpr std::uint32_t kDiskSectionTag = 0x4B534944;  // T2
inline constexpr std::uint32_t kDiskTag = 0x4C524553;         // T3
inline constexpr std::uint32_t kProcessorTag = 0x55504343;    // T4

// What the firmware table gives: the system's serial, its UUID, the
// baseboard's serial and the enclosure's version string, each the bytes as
// stored (none when absent).
struct FirmwareFields {
  std::optional<std::string> system_serial;
  std::optional<std::array<std::uint8_t, 16>> uuid;
  std::optional<std::string> board_serial;
  std::optional<std::string> enclosure_version;
};

// CPUID leaf 1 EAX, EBX, ECX, EDX and leaf 0x80000001 ECX (0 without it).
struct ProcessorWords {
  std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0, extended_ecx = 0;
};

struct CompositeInputs {
  // Nothing: no usable table (the section is then the missing UUID alone).
  std::optional<FirmwareFields> firmware;
  std::vector<std::string> disk_serials;  // normalised; order and repeats do not matter
  ProcessorWords processor;
};

// The raw SMBIOS table as the firmware hands it: an 8-byte header (calling
// method, major, minor, DMI revision, table length as 32-bit little endian)
// and the structures. Nothing when shorter than the header.
std::optional<FirmwareFields> parse_smbios(std::span<const std::uint8_t> raw);

// The bytes of string `number` (from 1) of the structure at `start` with
// formatted length `length` in `data`; none for 0, an empty string or a
// number past the last one.
std::optional<std::string> smbios_string(std::span<const std::uint8_t> data, std::size_t start, std::size_t length,
                                         std::uint8_t number);

// A disk's serial as reported: UTF-8 (invalid sequences become U+FFFD),
// white space trimmed at both ends, upper case; none when empty.
std::optional<std::string> normalise_serial(std::string_view reported);

// The 64 uppercase hexadecimal digits of the composite stream's digest.
std::string composite_digest(const CompositeInputs& inputs);

// The TPM form's digest (64 lowercase hexadecimal digits) of an endorsement
// key given as a DER X.509 certificate, a DER SubjectPublicKeyInfo, or a
// BCrypt RSA or ECC public-key blob; none when the bytes hold no such key.
// One key gives one digest whichever way it comes.
std::optional<std::string> certificate_key_digest(std::span<const std::uint8_t> der);
std::optional<std::string> public_key_info_digest(std::span<const std::uint8_t> der);
std::optional<std::string> rsa_blob_digest(std::span<const std::uint8_t> blob);
std::optional<std::string> ecc_blob_digest(std::span<const std::uint8_t> blob);

// The processor's words on this machine, with the APIC id bits of EBX (24
// to 31, the core that ran the instruction) cleared so that the identity
// does not change from one core to the next.
ProcessorWords processor_words();

// What this machine's sources give (the firmware table and disks as root
// can read them; less otherwise).
CompositeInputs machine_inputs();

// The TPM form's digest of this machine's endorsement key: none here, as
// this build has no TPM provider.
std::optional<std::string> tpm_identity();

// The identity: "1|2|" + tpm_identity(), else "1|1|" + the composite digest.
std::optional<std::string> collect_identity();

}  // namespace launcher::hardware
