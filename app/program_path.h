#pragma once
// This program as the desktop starts it: the path written into autostart entries, GNOME
// keybindings and KDE launchers, and its form in a desktop entry's Exec line.
#include <optional>
#include <string>
#include <string_view>

namespace qb {

// This program as the desktop should start it: $APPIMAGE when set and not empty, else the
// launcher that started this process (set_launcher_path), else the running executable; none
// when none of them can be had.
std::optional<std::string> own_program_path();
// Names the launcher that started this process in place of the running executable.
void set_launcher_path(std::string path);
// The program written into desktop commands: own_program_path(), else "quorbell".
std::string launcher_program();

// The program as the Exec key of a desktop entry writes it.
std::string desktop_exec_program(std::string_view program);

}  // namespace qb
