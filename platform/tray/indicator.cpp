#include "platform/tray/indicator.h"

#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator-enum-types.h>

namespace qb::tray {
namespace {

AppIndicatorClass* library_class = nullptr;

// Called by the library once it finds no watcher on the bus.
GtkStatusIcon* stand_in_icon(AppIndicator* indicator) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return library_class->fallback(indicator);
}

GType indicator_type() {
  static const GType type = g_type_register_static_simple(
      APP_INDICATOR_TYPE, "QbTrayIndicator", sizeof(AppIndicatorClass),
      [](gpointer klass, gpointer) {
        library_class = APP_INDICATOR_CLASS(g_type_class_peek_parent(klass));
        // The library's own unfallback, inherited, takes back what its fallback made.
        APP_INDICATOR_CLASS(klass)->fallback = stand_in_icon;
      },
      sizeof(AppIndicator), nullptr, GTypeFlags(0));
  return type;
}

}  // namespace

AppIndicator* new_indicator(const char* id) {
  auto* categories = static_cast<GEnumClass*>(g_type_class_ref(APP_INDICATOR_TYPE_INDICATOR_CATEGORY));
  const char* category = g_enum_get_value(categories, APP_INDICATOR_CATEGORY_APPLICATION_STATUS)->value_nick;
  auto* indicator =
      APP_INDICATOR(g_object_new(indicator_type(), "id", id, "category", category, "icon-name", "", nullptr));
  g_type_class_unref(categories);
  return indicator;
}

}  // namespace qb::tray
