/*
 * Reads what the kernel keeps about this process under /proc, asks for its working directory, and
 * ends it; each function stands alone and shares no state.
 */
#include "platform/gtk/process.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

namespace pellany::platform::gtk {

std::vector<std::string> command_line() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < bytes.size()) {
        // Each argument ends with a NUL, so "a\0b\0" gives "a" and "b"; a last argument without
        // one still counts, and an empty file gives no arguments.
        std::size_t end = bytes.find('\0', start);
        if (end == std::string::npos) {
            end = bytes.size();
        }
        arguments.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

Result<std::string> executable_path() {
    std::string path(4096, '\0');
    ssize_t size = ::readlink("/proc/self/exe", path.data(), path.size());
    if (size < 0) {
        return fail(std::string("could not find the executable: ") + std::strerror(errno));
    }
    // readlink neither adds a NUL nor reports cutting the path short: a result that fills all 4096
    // bytes may be cut, so it is refused.
    if (static_cast<std::size_t>(size) == path.size()) {
        return fail("the executable's path is too long");
    }
    path.resize(static_cast<std::size_t>(size));
    return path;
}

Result<std::string> working_directory() {
    std::unique_ptr<char, decltype(&std::free)> path(::getcwd(nullptr, 0), &std::free);
    if (!path) {
        return fail(std::string("could not read the working directory: ") + std::strerror(errno));
    }
    return std::string(path.get());
}

void end_process(int status) {
    // _exit skips the stdio buffers, so they are written out first.
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace pellany::platform::gtk
