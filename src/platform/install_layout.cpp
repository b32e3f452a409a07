#include <filesystem>
#include <string>

#include "platform/facilities.h"

namespace pellany::platform {

Result<std::string> application_folder_of(std::string_view executable) {
    const std::filesystem::path path(executable);
    const std::filesystem::path folder = path.parent_path();
    // Only the exact layout counts: an update swaps the whole folder, and doing that
    // to a build tree or to some other directory the executable was copied into
    // would replace far more than the application.
    if (!path.is_absolute() || folder.filename() != "pellany-desktop" ||
        folder.parent_path().filename() != "lib") {
        return fail(
            "the application does not run from an installed application folder "
            "(<prefix>/lib/pellany-desktop), but from " +
            folder.string());
    }
    return folder.string();
}

}  // namespace pellany::platform
