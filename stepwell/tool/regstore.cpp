// regstore: prepares and inspects the helper's registry hive files (tests).
//   regstore HIVE set 'Key\Path' NAME TYPE DATA   TYPE: sz expand_sz multi_sz dword qword binary none
//                                                 (sz/expand_sz: text; multi_sz: texts split at '|';
//                                                  dword/qword: decimal; binary/none: hex)
//   regstore HIVE mklink 'Key\Path' TARGET       a link key (REG_LINK "SymbolicLinkValue")
//   regstore HIVE dump                            every key and value, one per line
//   regstore diff HIVE_A HIVE_B                   exit 0 when the dumps are equal
#include "stepwell/windows/file_registry.hpp"
#include "stepwell/windows/text.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

namespace {

using nlohmann::json;
namespace sw = stepwell::windows;

// A missing or empty file counts as an empty hive, so `set` can start a new one and `dump` prints
// nothing for it. Text that is not JSON throws, which main turns into exit code 1.
json load(const std::string& file) {
  auto text = sw::read_hive_text(file);
  if (!text || text->empty()) return json{{"keys", json::array()}};
  return json::parse(*text);
}

// Walks the path one name at a time, ignoring case, and adds each key that is missing; an existing
// key keeps its stored spelling. An empty path gives the root itself. The reference points into
// `root`, so it holds only until an array above it changes.
json& ensure_key(json& root, const std::string& path) {
  json* node = &root;
  std::stringstream ss(path);
  std::string part;
  while (std::getline(ss, part, '\\')) {
    if (!node->contains("keys")) (*node)["keys"] = json::array();
    json* next = nullptr;
    for (auto& k : (*node)["keys"])
      if (sw::equal_ignore_case(k["name"].get<std::string>(), part)) next = &k;
    if (!next) {
      (*node)["keys"].push_back(json{{"name", part}, {"values", json::array()}, {"keys", json::array()}});
      // Taken after the push, because push_back may move the array's elements.
      next = &(*node)["keys"].back();
    }
    node = next;
  }
  return *node;
}

std::string hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += {d[c >> 4], d[c & 15]};
  return out;
}

// Lowest byte first, exactly `n` bytes, higher bits dropped: v = 258 with n = 4 gives 02 01 00 00.
std::string le(unsigned long long v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// Text that fails to convert becomes an empty string. The terminator is one 16-bit zero, so "A"
// gives 41 00 00 00.
std::string utf16z(const std::string& text, bool terminate) {
  auto u = sw::utf8_to_utf16(text).value_or(std::u16string());
  if (terminate) u.push_back(0);
  return sw::to_utf16le(u);
}

void set_value(json& key, const std::string& name, std::uint32_t type, const std::string& bytes) {
  for (auto& v : key["values"])
    if (sw::equal_ignore_case(v["name"].get<std::string>(), name)) {
      // Overwriting in place keeps the value's position and stored spelling, and both show in a
      // dump.
      v["type"] = type;
      v["data"] = hex(bytes);
      return;
    }
  key["values"].push_back(json{{"name", name}, {"type", type}, {"data", hex(bytes)}});
}

// Prints a key and its values before its subkeys, in stored order. The type is a plain number and
// the data stays hex.
void dump(const json& node, const std::string& prefix, std::ostream& out) {
  for (const auto& k : node.value("keys", json::array())) {
    std::string path = prefix.empty() ? k["name"].get<std::string>() : prefix + "\\" + k["name"].get<std::string>();
    out << "[" << path << "]\n";
    for (const auto& v : k.value("values", json::array()))
      out << "  \"" << v["name"].get<std::string>() << "\" " << v["type"].get<std::uint32_t>() << ":"
          << v["data"].get<std::string>() << "\n";
    dump(k, path, out);
  }
}

std::string dump_text(const std::string& file) {
  std::ostringstream out;
  dump(load(file), "", out);
  return out.str();
}

int usage() {
  std::fputs("usage: regstore HIVE set KEY NAME TYPE DATA | HIVE mklink KEY TARGET | HIVE dump | diff A B\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string first = argv[1], command = argv[2];
  try {
    // The dumps are compared as text, so the order of keys and values and the case of names count
    // as differences.
    if (first == "diff" && argc == 4) {
      auto a = dump_text(argv[2]), b = dump_text(argv[3]);
      if (a == b) return 0;
      std::cout << "--- " << argv[2] << "\n" << a << "+++ " << argv[3] << "\n" << b;
      return 1;
    }
    if (command == "dump" && argc == 3) {
      std::cout << dump_text(first);
      return 0;
    }
    // From here on the changes are made in memory only. A usage error or a bad number leaves
    // before the write below, with the hive file untouched.
    json hive = load(first);
    if (command == "set" && argc == 7) {
      std::string type = argv[5], data = argv[6], bytes;
      std::uint32_t kind;
      if (type == "sz" || type == "expand_sz") {
        kind = type == "sz" ? sw::kRegSz : sw::kRegExpandSz;
        bytes = utf16z(data, true);
      } else if (type == "multi_sz") {
        kind = sw::kRegMultiSz;
        std::stringstream ss(data);
        std::string part;
        while (std::getline(ss, part, '|')) bytes += utf16z(part, true);
        // The list ends with an empty string of its own: "a|b" becomes a, zero, b, zero, zero in
        // 16-bit units. Empty data gives just this last zero.
        bytes += utf16z("", true);
      } else if (type == "dword" || type == "qword") {
        kind = type == "dword" ? sw::kRegDword : sw::kRegQword;
        bytes = le(std::stoull(data), type == "dword" ? 4 : 8);
      } else if (type == "binary" || type == "none") {
        kind = type == "binary" ? sw::kRegBinary : sw::kRegNone;
        // Two digits make one byte, so "0aff" gives 0A FF.
        for (std::size_t i = 0; i + 1 < data.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(data.substr(i, 2), nullptr, 16)));
      } else {
        return usage();
      }
      set_value(ensure_key(hive, argv[3]), argv[4], kind, bytes);
    } else if (command == "mklink" && argc == 5) {
      // The link target is stored without a terminating zero, unlike the text types above.
      set_value(ensure_key(hive, argv[3]), "SymbolicLinkValue", sw::kRegLink, utf16z(argv[4], false));
    } else {
      return usage();
    }
    if (!sw::write_hive_text(first, hive.dump(1))) {
      std::fprintf(stderr, "cannot write %s\n", first.c_str());
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "regstore: %s\n", e.what());
    return 1;
  }
}
