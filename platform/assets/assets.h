#pragma once
// The files of the pages, compiled into the program by tools/embed_assets, and the
// answers the program's own address scheme gives for them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qb::assets {

// One file: its path below the page folder ("/settings.html") and its bytes as one
// Brotli stream.
struct Asset {
  std::string_view path;
  const uint8_t* brotli;
  size_t brotli_size;
  size_t size;  // decompressed
};

// Constant data made at build time. `assets` is in slot order of the two-level
// perfect hash: a key's bucket picks its seed, the seed picks its slot.
struct AssetTable {
  std::span<const Asset> assets;
  std::span<const uint32_t> seeds;  // one per bucket
  // "'sha256-<base64>'" of every script file as built, sorted.
  std::span<const std::string_view> script_digests;
};

// The decompressed bytes of the file at `path`, or none. Decompresses anew each call.
std::optional<std::string> lookup(const AssetTable& table, std::string_view path);

// The script sources a page may run: the digests of every script file. The pages hold
// no inline script, so no page adds digests of its own.
std::span<const std::string_view> digests_for_page(const AssetTable& table, std::string_view page);

// The policy header of a page: `policy`'s directives with "script-src" given "'self'"
// (when missing) and then `digests` in order.
std::string build_page_policy(std::string_view policy, std::span<const std::string_view> digests);

// The answer to a request of the program's address scheme.
struct AssetAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
  std::optional<std::string> policy;  // the Content-Security-Policy header, pages only
};

// Answers a request path ("/settings.html", "/settings", "/shared%2Ficon.png" ...):
// percent-decoded, completed with ".html" when needed; status 500 with a short text
// when no file answers.
AssetAnswer answer_request(const AssetTable& table, std::string_view policy, std::string_view path);

// The content type: by the file's first bytes for pictures and fonts, else by extension;
// "text/html" for an unknown extension.
std::string_view content_type_for(std::string_view path, std::string_view bytes);

// Percent-decodes `text`; byte sequences that are not UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view text);

}  // namespace qb::assets
