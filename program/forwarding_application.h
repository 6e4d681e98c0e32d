#pragma once
// A GApplication that hands a command line to the running instance exactly as the full
// program's GtkApplication does when it finds itself remote, without GTK.
#include <gio/gio.h>

namespace qb {

// A new application with the shell's flags under `identifier`; the caller unrefs it.
GApplication* new_forwarding_application(const char* identifier);

}  // namespace qb
