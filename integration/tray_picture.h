#pragma once
// The tray icon's picture: a light microphone glyph, a coloured status dot in its
// bottom-right corner while a dictation runs, drawn dark on light panels, and shrunk onto a
// padded canvas everywhere but GNOME.
#include "app/dictation_command.h"
#include "platform/clipboard/clipboard_layer.h"

namespace qb {

using clipboard::RgbaImage;

// The microphone outline, 256 x 256, in RGB(236, 237, 242) with soft alpha edges.
RgbaImage tray_glyph();

// The picture of `state` made from `glyph` for a light or dark panel, full size on GNOME,
// else shrunk to 128 x 128 and centred on a 158 x 158 canvas.
RgbaImage tray_picture(RgbaImage glyph, DictationState state, bool light_panel, bool gnome);

// The picture for the desktop in use; detects the panel appearance (may block for a file, a
// program or the portal) and records it in LIGHT_PANEL. Not on the main thread.
RgbaImage tray_icon_image(DictationState state);

}  // namespace qb
