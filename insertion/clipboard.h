#pragma once
// Every access of the program to the clipboard: the one clipboard object of the process,
// the snapshot taken before a paste, filling the clipboard with the words, and putting the
// previous contents back after the paste unless the clipboard was used again meanwhile.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/expected.h"
#include "platform/clipboard/clipboard_layer.h"

namespace qb {

// What CLIPBOARD held before a paste: nothing (empty, unreadable or no clipboard), a text
// or a picture.
using ClipboardContent = std::variant<std::monostate, std::string, clipboard::RgbaImage>;

struct SavedClipboards {
  ClipboardContent clipboard;
  std::optional<std::string> primary;  // only when asked for and readable as text
  bool reached = false;                // whether a clipboard could be opened to read CLIPBOARD
};

// The job of one restore.
struct ClipboardSnapshot {
  std::optional<std::string> primary;
  ClipboardContent clipboard;
  uint64_t generation = 0;  // PASTE_GENERATION right after the paste's own increment
  bool restore_primary = false;
  bool keep_clipboard = false;
};

struct ClipboardTimings {
  // How long one save waits for the owners of the selections, all its reads together: past
  // it what is still unread counts as empty, so an owner that never answers cannot hold a paste.
  std::chrono::milliseconds save_limit{1000};
  // From the paste keys to putting the previous contents back.
  std::chrono::milliseconds restore_delay{400};
  // How long after putting something back for the user to keep, the end of the program
  // waits for a reader to take it: a desktop that keeps the clipboard when its owner leaves
  // copies it as soon as it changes.
  std::chrono::milliseconds keeper_limit{500};
};

// Moved on by every clipboard paste and every set_clipboard_text; a waiting restore acts
// only while it still holds the snapshot's generation.
extern std::atomic<uint64_t> PASTE_GENERATION;

// The clipboard object behind its lock. The object is created by the first access that
// succeeds and kept for the life of the owner.
class ClipboardAccess {
 public:
  using Opener = std::function<Expected<std::unique_ptr<clipboard::ClipboardLayer>>()>;
  ClipboardAccess(Opener opener, std::atomic<uint64_t>& generation, ClipboardTimings timings = {});

  std::atomic<uint64_t>& generation() { return generation_; }

  // Reads CLIPBOARD (text, else picture), and PRIMARY as text when asked, within the save
  // limit. Never fails.
  SavedClipboards save(bool with_primary);
  // Puts the text on CLIPBOARD (with the history hint unless the user keeps it), and on
  // PRIMARY when asked (always with the hint; failures there are ignored).
  Outcome fill(std::string_view text, bool copy_to_clipboard, bool with_primary);
  // Puts a text on CLIPBOARD for the user to keep; cancels waiting restores.
  Outcome set_text(std::string_view text);
  // How many readers that asked at or after `from` and before `until` have been handed what
  // we put on the clipboard (0 before the first access).
  size_t hand_overs_asked(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point until);
  // Waits, without holding the clipboard, until `count` readers that asked at or after
  // `since` have been handed it; false at the deadline.
  bool wait_for_hand_overs(std::chrono::steady_clock::time_point since, size_t count,
                           clipboard::Deadline deadline);
  // The programs that copy every new clipboard as soon as it is set (GNOME's compositor does).
  // A paste sees them as the readers that asked between filling the clipboard and the paste
  // keys, and notes the most it saw; on a busy machine their copy can come after the keys, so
  // the last paste and its restore teach them too: both ownership changes were copied, only
  // the paste was read by the focused program.
  size_t copying_readers() const { return std::max(copiers_before_keys_.load(), copiers_of_last_paste_.load()); }
  void note_copying_readers(size_t seen);
  // Waits the restore delay, then puts the snapshot back if no newer paste started and no
  // other program took the selection since our fill. Reports nothing.
  void restore(const ClipboardSnapshot& snapshot);
  // For the end of the program, which takes our selections with it: when something was put
  // on the clipboard for the user to keep (a restore, words the user keeps, a copy) less
  // than the keeper limit ago and no reader has taken it since, waits until one does or
  // that time has passed.
  void let_keeper_copy();

 private:
  // Runs `step` with the clipboard object under the lock; the failure text of the access
  // when the object cannot be created.
  template <class Step>
  auto with_layer(Step&& step) -> decltype(step(std::declval<clipboard::ClipboardLayer&>()));

  // Notes a write meant to stay; under the lock, before the write.
  void note_kept_write();
  // Under the lock, as a new paste fills the clipboard: how many readers both the last paste
  // and its restore had, the focused program's read of the paste left out.
  void learn_copiers_of_last_paste(clipboard::ClipboardLayer& layer);

  std::mutex mutex_;
  std::unique_ptr<clipboard::ClipboardLayer> layer_;
  // When the last write meant to stay began.
  std::optional<std::chrono::steady_clock::time_point> kept_write_;
  Opener opener_;
  std::atomic<uint64_t>& generation_;
  ClipboardTimings timings_;
  // When the last paste began to fill the clipboard, and when its restore put the previous
  // contents back.
  std::optional<std::chrono::steady_clock::time_point> paste_filled_at_;
  std::optional<std::chrono::steady_clock::time_point> restored_at_;
  std::atomic<size_t> copiers_before_keys_{0};
  std::atomic<size_t> copiers_of_last_paste_{0};
};

// The process's clipboard: the session's clipboard layer, PASTE_GENERATION, the timings above.
ClipboardAccess& process_clipboard();

SavedClipboards save_clipboards(bool with_primary);
Outcome fill_clipboards(std::string_view text, bool copy_to_clipboard, bool with_primary);
Outcome set_clipboard_text(std::string_view text);
void restore_clipboard(const ClipboardSnapshot& snapshot);
void let_clipboard_keeper_copy();

}  // namespace qb
