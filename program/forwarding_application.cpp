#include "program/forwarding_application.h"

#include "platform/shell/single_instance.h"

namespace {

struct ForwardingApplication {
  GApplication parent;
};

struct ForwardingApplicationClass {
  GApplicationClass parent_class;
};

G_DEFINE_TYPE(ForwardingApplication, forwarding_application, G_TYPE_APPLICATION)

// GTK adds the startup-notification id of the start, so the running instance can end the
// desktop's startup feedback, or hand it to the window it presents.
void forwarding_application_add_platform_data(GApplication* app, GVariantBuilder* builder) {
  G_APPLICATION_CLASS(forwarding_application_parent_class)->add_platform_data(app, builder);
  const char* startup_id = g_getenv("DESKTOP_STARTUP_ID");
  if (startup_id && *startup_id && g_utf8_validate(startup_id, -1, nullptr)) {
    g_variant_builder_add(builder, "{sv}", "desktop-startup-id", g_variant_new_string(startup_id));
  }
}

void forwarding_application_init(ForwardingApplication*) {}

void forwarding_application_class_init(ForwardingApplicationClass* klass) {
  G_APPLICATION_CLASS(klass)->add_platform_data = forwarding_application_add_platform_data;
}

}  // namespace

namespace qb {

GApplication* new_forwarding_application(const char* identifier) {
  return G_APPLICATION(g_object_new(forwarding_application_get_type(), "application-id", identifier, "flags",
                                    shell::APPLICATION_FLAGS, nullptr));
}

}  // namespace qb
