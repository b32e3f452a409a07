// Runs at install time: writes its one argument as the Exec key of a desktop entry takes
// it, so the installed entry follows the same rule as the open-at-login entry.
//     pellany_desktop_exec /usr/bin/pellany-desktop
#include <cstdio>
#include <string>

#include "platform/gtk/desktop_entry.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: pellany_desktop_exec PATH\n", stderr);
        return 2;
    }
    std::string quoted = pellany::platform::gtk::desktop_exec_quote(argv[1]);
    return std::fwrite(quoted.data(), 1, quoted.size(), stdout) == quoted.size() &&
                   std::fflush(stdout) == 0
               ? 0
               : 1;
}
