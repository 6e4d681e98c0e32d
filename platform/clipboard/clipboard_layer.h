#pragma once
// The clipboard layer: CLIPBOARD and PRIMARY on X11 (our own selection owner) or
// Wayland (our own data-control client), text and RGBA pictures.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace qb::clipboard {

enum class Selection { Clipboard, Primary };

// The place of a selection in a layer's per-selection arrays.
inline int selection_index(Selection selection) { return selection == Selection::Clipboard ? 0 : 1; }

// Pictures and texts larger than this never come in (a sane bound for a clipboard).
inline constexpr size_t kMaxReadBytes = 256u << 20;

// The format by which a write asks clipboard managers to keep it out of their history.
inline constexpr char kHistoryHintFormat[] = "x-kde-passwordManagerHint";

// 8-bit RGBA pixels, rows from top to bottom, width * height * 4 bytes.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bytes;
  bool operator==(const RgbaImage&) const = default;
};

// Until when a read waits for the selection's owner; past it the read fails.
using Deadline = std::chrono::steady_clock::time_point;

// One clipboard connection. Writes return at once; the layer serves what it wrote in the
// background for as long as the object lives. All methods may be called from any thread.
class ClipboardLayer {
 public:
  virtual ~ClipboardLayer() = default;

  // Reads text only from an answer of a text type: a picture is never taken for text.
  virtual Expected<std::string> read_text(Selection selection, Deadline deadline) = 0;
  // Reads an offered PNG picture and decodes it.
  virtual Expected<RgbaImage> read_image(Selection selection, Deadline deadline) = 0;
  // `hide_from_history` adds the hint that asks clipboard-history managers not to record it.
  virtual Outcome write_text(Selection selection, std::string_view text, bool hide_from_history) = 0;
  // Offered as PNG.
  virtual Outcome write_image(Selection selection, const RgbaImage& image) = 0;
  virtual Outcome clear(Selection selection) = 0;
  // True while the selection still holds what this object last wrote to it: false once
  // another client has taken it since, or when nothing was written.
  virtual bool holds_own_write(Selection selection) = 0;
  // How many readers that asked at or after `from` and before `until` have been handed the
  // whole of a text or picture this object wrote, on either selection.
  virtual size_t hand_overs_asked(std::chrono::steady_clock::time_point from,
                                  std::chrono::steady_clock::time_point until) = 0;
  // Waits until `count` readers that asked at or after `since` have been handed it; false at
  // the deadline.
  virtual bool wait_for_hand_overs(std::chrono::steady_clock::time_point since, size_t count,
                                   Deadline deadline) = 0;
};

}  // namespace qb::clipboard
