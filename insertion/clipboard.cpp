#include "insertion/clipboard.h"

#include <string>
#include <thread>
#include <type_traits>

#include "base/immortal.h"
#include "base/log.h"
#include "platform/clipboard/session_clipboard.h"

namespace qb {

using clipboard::ClipboardLayer;
using clipboard::Selection;

std::atomic<uint64_t> PASTE_GENERATION{0};

ClipboardAccess::ClipboardAccess(Opener opener, std::atomic<uint64_t>& generation, ClipboardTimings timings)
    : opener_(std::move(opener)), generation_(generation), timings_(timings) {}

template <class Step>
auto ClipboardAccess::with_layer(Step&& step)
    -> decltype(step(std::declval<clipboard::ClipboardLayer&>())) {
  std::lock_guard lock(mutex_);
  if (!layer_) {
    auto opened = opener_();
    if (!opened) return fail("clipboard: " + opened.error());
    layer_ = std::move(*opened);
  }
  return step(*layer_);
}

SavedClipboards ClipboardAccess::save(bool with_primary) {
  // One deadline for every read: an owner that never answers costs the limit once.
  const clipboard::Deadline deadline = std::chrono::steady_clock::now() + timings_.save_limit;
  SavedClipboards saved;
  auto content = with_layer([&](ClipboardLayer& layer) -> Expected<ClipboardContent> {
    if (auto text = layer.read_text(Selection::Clipboard, deadline)) {
      return ClipboardContent(std::move(*text));
    }
    if (auto image = layer.read_image(Selection::Clipboard, deadline)) {
      return ClipboardContent(std::move(*image));
    }
    return ClipboardContent();
  });
  saved.reached = content.ok();
  if (content) saved.clipboard = std::move(*content);
  if (std::holds_alternative<std::monostate>(saved.clipboard) && std::chrono::steady_clock::now() >= deadline) {
    // The paste goes on without it; the user should learn why the copy did not come back.
    log_error("clipboard", "its owner did not answer within " + std::to_string(timings_.save_limit.count()) +
                               " ms: what it held does not come back after the paste");
  }
  if (with_primary) {
    auto primary =
        with_layer([&](ClipboardLayer& layer) { return layer.read_text(Selection::Primary, deadline); });
    if (primary) saved.primary = std::move(*primary);
  }
  return saved;
}

Outcome ClipboardAccess::fill(std::string_view text, bool copy_to_clipboard, bool with_primary) {
  Outcome filled = with_layer([&](ClipboardLayer& layer) {
    learn_copiers_of_last_paste(layer);
    paste_filled_at_ = std::chrono::steady_clock::now();
    restored_at_.reset();
    if (copy_to_clipboard) note_kept_write();
    return layer.write_text(Selection::Clipboard, text, !copy_to_clipboard);
  });
  if (!filled) return filled;
  if (with_primary) {
    // PRIMARY only mirrors the words for a middle click; the paste reads CLIPBOARD.
    (void)with_layer(
        [&](ClipboardLayer& layer) { return layer.write_text(Selection::Primary, text, true); });
  }
  return {};
}

size_t ClipboardAccess::hand_overs_asked(std::chrono::steady_clock::time_point from,
                                         std::chrono::steady_clock::time_point until) {
  std::lock_guard lock(mutex_);
  return layer_ ? layer_->hand_overs_asked(from, until) : 0;
}

bool ClipboardAccess::wait_for_hand_overs(std::chrono::steady_clock::time_point since, size_t count,
                                          clipboard::Deadline deadline) {
  clipboard::ClipboardLayer* layer = nullptr;
  {
    std::lock_guard lock(mutex_);
    layer = layer_.get();
  }
  // The layer, once made, lives as long as this object.
  return layer && layer->wait_for_hand_overs(since, count, deadline);
}

void ClipboardAccess::note_copying_readers(size_t seen) {
  size_t known = copiers_before_keys_.load();
  while (seen > known && !copiers_before_keys_.compare_exchange_weak(known, seen)) {
  }
}

void ClipboardAccess::learn_copiers_of_last_paste(ClipboardLayer& layer) {
  // Without a restore of CLIPBOARD nothing tells the copies from the reads the keys caused.
  if (!paste_filled_at_ || !restored_at_) return;
  // Someone may have pasted the restored contents too; the focused program may have read
  // the words more than once: the fewer readers count.
  const size_t paste_readers = layer.hand_overs_asked(*paste_filled_at_, *restored_at_);
  const size_t restore_readers = layer.hand_overs_asked(*restored_at_, std::chrono::steady_clock::now());
  copiers_of_last_paste_ = std::min(paste_readers > 0 ? paste_readers - 1 : 0, restore_readers);
}

Outcome ClipboardAccess::set_text(std::string_view text) {
  ++generation_;
  return with_layer([&](ClipboardLayer& layer) {
    note_kept_write();
    return layer.write_text(Selection::Clipboard, text, false);
  });
}

void ClipboardAccess::note_kept_write() { kept_write_ = std::chrono::steady_clock::now(); }

void ClipboardAccess::let_keeper_copy() {
  clipboard::ClipboardLayer* layer = nullptr;
  std::optional<std::chrono::steady_clock::time_point> kept;
  {
    std::lock_guard lock(mutex_);
    layer = layer_.get();
    kept = kept_write_;
  }
  // The layer, once made, lives as long as this object.
  if (layer && kept) (void)layer->wait_for_hand_overs(*kept, 1, *kept + timings_.keeper_limit);
}

void ClipboardAccess::restore(const ClipboardSnapshot& snapshot) {
  std::this_thread::sleep_for(timings_.restore_delay);
  // A restore reports nothing: a selection it cannot put back keeps the pasted words.
  (void)with_layer([&](ClipboardLayer& layer) -> Outcome {
    if (generation_.load() != snapshot.generation) return {};
    // A selection that another program took after our fill holds the user's newer copy.
    Outcome primary;
    if (snapshot.restore_primary && layer.holds_own_write(Selection::Primary)) {
      primary = snapshot.primary ? layer.write_text(Selection::Primary, *snapshot.primary, false)
                                 : layer.clear(Selection::Primary);
    }
    if (snapshot.keep_clipboard || !layer.holds_own_write(Selection::Clipboard)) return primary;
    if (!std::holds_alternative<std::monostate>(snapshot.clipboard)) {
      note_kept_write();
      restored_at_ = kept_write_;
    }
    Outcome clipboard = std::visit(
        [&](const auto& content) {
          using Content = std::decay_t<decltype(content)>;
          if constexpr (std::is_same_v<Content, std::string>) {
            return layer.write_text(Selection::Clipboard, content, false);
          } else if constexpr (std::is_same_v<Content, clipboard::RgbaImage>) {
            return layer.write_image(Selection::Clipboard, content);
          } else {
            return layer.clear(Selection::Clipboard);
          }
        },
        snapshot.clipboard);
    return primary ? clipboard : primary;
  });
}

ClipboardAccess& process_clipboard() {
  // Never destroyed: restore threads may still run while the process exits.
  static ClipboardAccess& access =
      make_immortal<ClipboardAccess>(clipboard::open_session_clipboard, PASTE_GENERATION, ClipboardTimings{});
  return access;
}

SavedClipboards save_clipboards(bool with_primary) { return process_clipboard().save(with_primary); }

Outcome fill_clipboards(std::string_view text, bool copy_to_clipboard, bool with_primary) {
  return process_clipboard().fill(text, copy_to_clipboard, with_primary);
}

Outcome set_clipboard_text(std::string_view text) { return process_clipboard().set_text(text); }

void restore_clipboard(const ClipboardSnapshot& snapshot) { process_clipboard().restore(snapshot); }

void let_clipboard_keeper_copy() { process_clipboard().let_keeper_copy(); }

}  // namespace qb
