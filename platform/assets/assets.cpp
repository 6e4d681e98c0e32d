/*
 * Answers page requests from a constant table of Brotli-compressed files. answer_request turns the
 * request path into a table key, tries several spellings of it through find, decompresses the hit
 * and adds a content type and, for HTML, a policy listing the script digests. The table's layout
 * depends on the functions in asset_hash.h, so changing those requires generating the table again.
 * No result is cached, so calls share nothing but the table.
 */
#include "platform/assets/assets.h"

#include <brotli/decode.h>

#include <array>
#include <utility>

#include "base/lib.h"
#include "platform/assets/asset_hash.h"

namespace qb::assets {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The hash yields a slot for any string, known or not, so only the final path comparison tells a
// hit from a miss. Empty spans are refused first because their sizes are divisors in the hash
// functions.
const Asset* find(const AssetTable& table, std::string_view path) {
  if (table.assets.empty() || table.seeds.empty()) return nullptr;
  uint32_t seed = table.seeds[asset_bucket(path, table.seeds.size())];
  const Asset& candidate = table.assets[asset_slot(path, seed, table.assets.size())];
  return candidate.path == path ? &candidate : nullptr;
}

std::optional<std::string> decompress(const Asset& asset) {
  std::string out(asset.size, '\0');
  // Goes in as the room in `out` and comes back as the bytes written; a stream that decodes to
  // fewer bytes than asset.size is refused like a corrupt one.
  size_t decoded = out.size();
  auto* target = reinterpret_cast<uint8_t*>(out.data());
  if (BrotliDecoderDecompress(asset.brotli_size, asset.brotli, &decoded, target) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != asset.size) {
    return std::nullopt;
  }
  return out;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

// Escapes become bytes first and UTF-8 is checked afterwards, because one character can span
// several escapes, as in "%C3%A9".
std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // An incomplete or non-hex escape, such as "%4" at the end or "%zz", is kept as it stands.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      // Skips the two digits. Decoded bytes are not examined again, so "%2541" yields "%41", not
      // "A".
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  std::string out;
  out.reserve(bytes.size());
  for (size_t pos = 0; pos < bytes.size();) {
    if (std::optional<Utf8Char> c = decode_utf8(bytes, pos)) {
      out.append(bytes, pos, c->length);
      pos += c->length;
    } else {
      out += kReplacement;  // one for each byte that is not part of a character
      ++pos;
    }
  }
  return out;
}

// Needs the exact key; the fallback spellings of answer_request do not apply here.
std::optional<std::string> lookup(const AssetTable& table, std::string_view path) {
  const Asset* asset = find(table, path);
  if (!asset) return std::nullopt;
  return decompress(*asset);
}

std::span<const std::string_view> digests_for_page(const AssetTable& table, std::string_view) {
  return table.script_digests;
}

// Other directives keep their order and wording. "default-src 'self'; img-src *" with one digest D
// becomes "default-src 'self'; img-src *; script-src 'self' D".
std::string build_page_policy(std::string_view policy, std::span<const std::string_view> digests) {
  std::string out;
  bool has_script_src = false;
  auto append_directive = [&](std::string_view directive) {
    if (!out.empty()) out += "; ";
    out += directive;
  };
  while (!policy.empty()) {
    size_t end = policy.find(';');
    std::string_view directive = trim_blanks(policy.substr(0, end));
    policy = end == std::string_view::npos ? std::string_view{} : policy.substr(end + 1);
    // A doubled or trailing semicolon leaves an empty piece.
    if (directive.empty()) continue;
    // The space in the prefix keeps longer names such as "script-src-elem" out of the script-src
    // handling.
    if (directive != "script-src" && directive.substr(0, 11) != "script-src ") {
      append_directive(directive);
      continue;
    }
    has_script_src = true;
    std::string script(directive);
    // The added spaces let 'self' match as a whole word even when it ends the directive.
    if ((" " + script + " ").find(" 'self' ") == std::string::npos) script += " 'self'";
    for (std::string_view digest : digests) (script += ' ') += digest;
    append_directive(script);
  }
  // Without script-src a browser falls back to default-src, which does not carry the digests, so
  // the directive is added.
  if (!has_script_src) {
    std::string script = "script-src 'self'";
    for (std::string_view digest : digests) (script += ' ') += digest;
    append_directive(script);
  }
  return out;
}

std::string_view content_type_for(std::string_view path, std::string_view bytes) {
  // substr stops at the end of short input, so a file of fewer than eight bytes simply does not
  // match.
  if (bytes.substr(0, 8) == "\x89PNG\r\n\x1a\n") return "image/png";
  if (bytes.substr(0, 4) == "wOF2") return "application/font-woff";
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kByExtension{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".css", "text/css"},
      {".txt", "text/plain"},
      {".png", "image/png"},
      {".woff2", "application/font-woff"},
  }};
  for (const auto& [extension, type] : kByExtension) {
    if (ends_with(path, extension)) return type;
  }
  return "text/html";
}

AssetAnswer answer_request(const AssetTable& table, std::string_view policy, std::string_view path) {
  // Done before decoding, so a final slash written as "%2F" is not removed here.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = percent_decode_lossy(path);
  if (decoded.empty()) {
    decoded = "index.html";
  } else if (decoded.front() == '/') {
    decoded.erase(0, 1);
  }
  // One leading slash was dropped above, so "a", "/a" and "//a" all give the key "/a".
  std::string key = decoded.starts_with('/') ? decoded : "/" + decoded;

  const Asset* asset = nullptr;
  // The first hit wins: "/settings" is tried as it is, then as "/settings.html". The last
  // candidate gives unknown paths the index page, so "asset not found" appears only when the table
  // lacks that page too.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if ((asset = find(table, candidate))) break;
  }
  if (!asset) return {500, "text/plain", "asset not found: " + key, std::nullopt};

  std::optional<std::string> bytes = decompress(*asset);
  if (!bytes) return {500, "text/plain", "asset could not be decoded: " + std::string(asset->path), std::nullopt};

  AssetAnswer answer;
  // Uses the path that was found, not the one requested: an unknown "/x.js" answered with the
  // index page has to be typed as HTML.
  answer.content_type = content_type_for(asset->path, *bytes);
  if (ends_with(asset->path, ".html")) {
    answer.policy = build_page_policy(policy, digests_for_page(table, asset->path));
  }
  // Moved last, since content_type_for reads the bytes first.
  answer.body = std::move(*bytes);
  return answer;
}

}  // namespace qb::assets
