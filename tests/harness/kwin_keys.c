/* Presses keys in a KWin Wayland session through its fake-input protocol, as a keyboard
   would. KWin offers that protocol only to programs whose desktop entry asks for it
   (X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input).
   usage: kwin_keys CODE[+CODE...] ...   Linux key codes, pressed in order, released in reverse */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <wayland-client.h>

#include "fake-input-client-protocol.h"

/* Stays null until on_global binds it, which is how main tells that the protocol is not offered. */
static struct org_kde_kwin_fake_input *fake_input;

static void on_global(void *data, struct wl_registry *registry, uint32_t name, const char *interface,
                      uint32_t version) {
  (void)data;
  /* Binding a higher version than the one offered is a protocol error, so an older interface is
     passed over and main ends with 3. */
  if (strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4)
    fake_input = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4);
}

/* Does nothing, but must exist: libwayland aborts on an event whose listener entry is null. */
static void on_global_remove(void *data, struct wl_registry *registry, uint32_t name) {
  (void)data, (void)registry, (void)name;
}

static const struct wl_registry_listener registry_listener = {on_global, on_global_remove};

static void send_key(struct wl_display *display, int code, int pressed) {
  org_kde_kwin_fake_input_keyboard_key(fake_input, (uint32_t)code, pressed);
  /* Sends the request and waits until the compositor has handled it; the 20 ms pause then sets the
     events apart. */
  wl_display_roundtrip(display);
  usleep(20000);
}

int main(int argc, char **argv) {
  struct wl_display *display = wl_display_connect(NULL);
  if (!display) {
    fprintf(stderr, "kwin_keys: no Wayland display\n");
    return 2;
  }
  struct wl_registry *registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, NULL);
  /* The globals are announced during this round trip, so fake_input can be checked only after it. */
  wl_display_roundtrip(display);
  if (!fake_input) {
    fprintf(stderr, "kwin_keys: KWin offers no fake input to this program\n");
    return 3;
  }
  org_kde_kwin_fake_input_authenticate(fake_input, "quorbell tests", "presses keys for the tests");
  for (int i = 1; i < argc; ++i) {
    int codes[8], count = 0;
    /* strtok writes into its string, hence the copy. */
    char *combination = strdup(argv[i]);
    for (char *part = strtok(combination, "+"); part && count < 8; part = strtok(NULL, "+"))
      codes[count++] = atoi(part);
    free(combination);
    /* For "29+47": 29 down, 47 down, 47 up, 29 up. */
    for (int k = 0; k < count; ++k) send_key(display, codes[k], 1);
    for (int k = count - 1; k >= 0; --k) send_key(display, codes[k], 0);
  }
  /* A connection error is permanent, so this also catches one from an earlier send_key. */
  int failed = wl_display_roundtrip(display) < 0;
  wl_display_disconnect(display);
  return failed ? 4 : 0;
}
