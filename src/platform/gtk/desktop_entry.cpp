#include "platform/gtk/desktop_entry.h"

namespace pellany::platform::gtk {

std::string desktop_exec_quote(std::string_view argument) {
    // The freedesktop.org desktop entry format, "The Exec key": an argument with
    // reserved characters goes in double quotes, with `"`, `` ` ``, `$` and `\` escaped
    // by a backslash; the key's value is then itself a string, whose backslashes are
    // escaped again and whose line breaks are written as escapes, since a line break
    // would end the entry's line. A percent sign is a field code unless doubled.
    constexpr std::string_view kReserved = " \t\n\r\"'\\><~|&;$*?#()`";
    std::string quoted;
    bool needs_quotes = argument.find_first_of(kReserved) != std::string_view::npos;
    for (char c : argument) {
        if (c == '%') {
            quoted += "%%";
        } else if (needs_quotes && (c == '"' || c == '`' || c == '$')) {
            quoted += "\\\\";
            quoted += c;
        } else if (c == '\\') {
            quoted += "\\\\\\\\";
        } else if (c == '\n') {
            quoted += "\\n";
        } else if (c == '\r') {
            quoted += "\\r";
        } else {
            quoted += c;
        }
    }
    return needs_quotes ? "\"" + quoted + "\"" : quoted;
}

}  // namespace pellany::platform::gtk
