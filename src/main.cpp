// The process entry of Pellany desktop on Linux.
#include "desktop/desktop.h"
#include "platform/gtk/gtk_shell.h"

#ifdef PELLANY_TEST_COMMANDS
#include "tests/e2e/test_commands.h"
#endif

int main() {
    pellany::desktop::prepare_process();
#ifdef PELLANY_TEST_COMMANDS
    // The end-to-end build only: see tests/e2e/test_commands.h.
    pellany::desktop::run(pellany::platform::gtk::make_builder, pellany::e2e::test_start_options());
#else
    pellany::desktop::run(pellany::platform::gtk::make_builder);
#endif
}
