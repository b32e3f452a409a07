// The process entry of Pellany desktop on Linux.
#include "desktop/desktop.h"
#include "platform/gtk/gtk_shell.h"

int main() {
    pellany::desktop::prepare_process();
    pellany::desktop::run(pellany::platform::gtk::make_builder);
}
