#pragma once
// Owning GLib things: one reference of any kind, and an error turned into its text.
#include <gio/gio.h>

#include <string>
#include <utility>

namespace qb {

// Owns one reference of a GLib object, variant, context or loop; `Unref` gives it back.
template <class T, auto Unref>
class GlibRef {
 public:
  GlibRef() = default;
  explicit GlibRef(T* ptr) : ptr_(ptr) {}
  GlibRef(GlibRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  GlibRef& operator=(GlibRef&& other) noexcept {
    if (this != &other) {
      reset();
      ptr_ = std::exchange(other.ptr_, nullptr);
    }
    return *this;
  }
  GlibRef(const GlibRef&) = delete;
  GlibRef& operator=(const GlibRef&) = delete;
  ~GlibRef() { reset(); }

  T* get() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  void reset() {
    if (ptr_) Unref(ptr_);
    ptr_ = nullptr;
  }
  T* ptr_ = nullptr;
};

using VariantRef = GlibRef<GVariant, g_variant_unref>;
using ConnectionRef = GlibRef<GDBusConnection, g_object_unref>;
using MainContextRef = GlibRef<GMainContext, g_main_context_unref>;
using MainLoopRef = GlibRef<GMainLoop, g_main_loop_unref>;

// The message of `error`, which is freed; "unknown error" when there is none.
inline std::string take_error(GError* error) {
  if (!error) return "unknown error";
  std::string text = error->message;
  g_error_free(error);
  return text;
}

}  // namespace qb
