// Build-time generator: turns the page files into a C++ source holding the embedded
// asset table (one Brotli stream per file, a two-level perfect hash over the paths)
// and the sorted SHA-256 sources of every script file, as the files are built.
//
//   qb_embed_assets --output FILE.cpp --symbol NS::NAME --root DIR [--extra FILE]... FILE...
//
// A file below DIR gets its path below DIR as key ("/shared/x.js"); an extra file
// (generated elsewhere) gets its file name at the top ("/i18n-data.js").
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/assets/asset_hash.h"

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string key;
  std::string bytes;
  std::string brotli;
};

std::string read_file(const fs::path& path) {
  if (!fs::is_regular_file(path)) throw std::runtime_error(path.string() + " is not a file");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string brotli_compress(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()),
                             &size, reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// "'sha256-<standard base64>'"
std::string script_source(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr)) {
    throw std::runtime_error("sha-256 failed");
  }
  unsigned char base64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int written = EVP_EncodeBlock(base64, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(base64), static_cast<size_t>(written)) + "'";
}

// Seeds per bucket so that every key lands in its own slot (hash and displace).
std::vector<uint32_t> choose_seeds(const std::vector<std::string>& keys, std::vector<size_t>& slot_of_key) {
  const uint64_t slots = keys.size();
  const uint64_t buckets = std::max<uint64_t>(1, keys.size());
  std::vector<std::vector<size_t>> members(buckets);
  for (size_t i = 0; i < keys.size(); ++i) members[qb::assets::asset_bucket(keys[i], buckets)].push_back(i);
  std::vector<size_t> order(buckets);
  for (size_t b = 0; b < buckets; ++b) order[b] = b;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return members[a].size() > members[b].size(); });

  std::vector<uint32_t> seeds(buckets, 0);
  std::vector<bool> taken(slots, false);
  slot_of_key.assign(keys.size(), 0);
  for (size_t b : order) {
    if (members[b].empty()) break;
    bool placed = false;
    for (uint32_t seed = 0; seed < 10'000'000 && !placed; ++seed) {
      std::vector<size_t> chosen;
      for (size_t i : members[b]) {
        size_t slot = qb::assets::asset_slot(keys[i], seed, slots);
        if (taken[slot] || std::find(chosen.begin(), chosen.end(), slot) != chosen.end()) break;
        chosen.push_back(slot);
      }
      if (chosen.size() != members[b].size()) continue;
      for (size_t k = 0; k < chosen.size(); ++k) {
        taken[chosen[k]] = true;
        slot_of_key[members[b][k]] = chosen[k];
      }
      seeds[b] = seed;
      placed = true;
    }
    if (!placed) throw std::runtime_error("no perfect hash found");
  }
  return seeds;
}

std::string cpp_string(const std::string& text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7f || c == '?') {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\%03o", c);
      out += buffer;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string generate(const std::vector<Entry>& entries, const std::string& symbol) {
  std::vector<std::string> keys;
  for (const Entry& e : entries) keys.push_back(e.key);
  std::vector<size_t> slot_of_key;
  std::vector<uint32_t> seeds = choose_seeds(keys, slot_of_key);
  std::vector<size_t> entry_at_slot(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) entry_at_slot[slot_of_key[i]] = i;

  std::vector<std::string> digests;
  for (const Entry& e : entries) {
    if (e.key.size() > 3 && e.key.ends_with(".js")) digests.push_back(script_source(e.bytes));
  }
  std::sort(digests.begin(), digests.end());

  size_t split = symbol.rfind("::");
  std::string ns = split == std::string::npos ? "" : symbol.substr(0, split);
  std::string name = split == std::string::npos ? symbol : symbol.substr(split + 2);

  std::ostringstream out;
  out << "// Generated by tools/embed_assets from the page files; do not edit.\n"
      << "#include <cstdint>\n#include <string_view>\n\n#include \"platform/assets/assets.h\"\n\nnamespace {\n\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    out << "// " << entries[i].key << "\nconst uint8_t kAsset" << i << "[] = {";
    const std::string& data = entries[i].brotli;
    for (size_t k = 0; k < data.size(); ++k) {
      if (k % 20 == 0) out << "\n ";
      out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(data[k])) << ',';
    }
    out << "\n};\n\n";
  }
  if (!entries.empty()) {
    out << "const qb::assets::Asset kAssets[] = {\n";
    for (size_t slot = 0; slot < entries.size(); ++slot) {
      size_t i = entry_at_slot[slot];
      out << "    {" << cpp_string(entries[i].key) << ", kAsset" << i << ", " << entries[i].brotli.size() << ", "
          << entries[i].bytes.size() << "},\n";
    }
    out << "};\n\nconst uint32_t kSeeds[] = {";
    for (uint32_t seed : seeds) out << seed << ", ";
    out << "};\n\n";
  }
  if (!digests.empty()) {
    out << "const std::string_view kScriptDigests[] = {\n";
    for (const std::string& d : digests) out << "    " << cpp_string(d) << ",\n";
    out << "};\n\n";
  }
  out << "}  // namespace\n\n";
  if (!ns.empty()) out << "namespace " << ns << " {\n\n";
  out << "extern const qb::assets::AssetTable " << name << ";\n"
      << "const qb::assets::AssetTable " << name << "{" << (entries.empty() ? "{}" : "kAssets") << ", "
      << (entries.empty() ? "{}" : "kSeeds") << ", " << (digests.empty() ? "{}" : "kScriptDigests") << "};\n";
  if (!ns.empty()) out << "\n}  // namespace " << ns << "\n";
  return out.str();
}

// Writes only when the text changed, so an unchanged table is not compiled again.
void write_if_changed(const fs::path& path, const std::string& text) {
  if (fs::exists(path) && read_file(path) == text) return;
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

int run(int argc, char** argv) {
  std::optional<fs::path> output, root;
  std::string symbol;
  std::vector<fs::path> files, extras;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--output") output = value();
    else if (arg == "--symbol") symbol = value();
    else if (arg == "--root") root = value();
    else if (arg == "--extra") extras.emplace_back(value());
    else files.emplace_back(arg);
  }
  if (!output || !root || symbol.empty()) throw std::runtime_error("usage: --output FILE --symbol NAME --root DIR FILE...");

  std::map<std::string, fs::path> sources;  // key -> file, sorted by key
  auto add = [&](const std::string& key, const fs::path& file) {
    if (!sources.emplace(key, file).second) throw std::runtime_error("two files for " + key);
  };
  // Paths are compared as written, so a link inside the folder (a file shared with
  // another part of the source tree) keeps its place in the folder.
  const auto normal = [](const fs::path& path) { return fs::absolute(path).lexically_normal(); };
  fs::path base = normal(*root);
  for (const fs::path& file : files) {
    fs::path relative = normal(file).lexically_relative(base);
    if (relative.empty() || relative.begin()->string() == "..") {
      throw std::runtime_error(file.string() + " is not below " + base.string());
    }
    add("/" + relative.generic_string(), file);
  }
  for (const fs::path& file : extras) add("/" + file.filename().string(), file);

  std::vector<Entry> entries;
  for (const auto& [key, file] : sources) {
    Entry entry{key, read_file(file), {}};
    entry.brotli = brotli_compress(entry.bytes);
    entries.push_back(std::move(entry));
  }
  write_if_changed(*output, generate(entries, symbol));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "embed_assets: %s\n", error.what());
    return 1;
  }
}
