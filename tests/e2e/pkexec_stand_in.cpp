// pkexec for the end-to-end tests, where no polkit daemon and no authentication agent
// run. Installed setuid root as /usr/bin/pkexec in a test's private copy of the system,
// it does what pkexec does for a program that an action names by its path, with an
// administrator who always says yes: it finds the action whose
// org.freedesktop.policykit.exec.path is the program among the actions polkit reads,
// says on standard error which action it took, and runs the program as root with
// pkexec's clean environment, standard input and output passed through. Without such an
// action it ends with 127, pkexec's status for a user it could not authorise (pkexec
// itself would ask under its generic action; the tests want to see ours).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr int kNotAuthorised = 127;
constexpr const char* kActions = "/usr/share/polkit-1/actions";

// The id of the action in `policy` that names `program` as its exec path, or "".
std::string action_for(const std::string& policy, const std::string& program) {
    const std::string annotation =
        "<annotate key=\"org.freedesktop.policykit.exec.path\">" + program + "</annotate>";
    const std::size_t at = policy.find(annotation);
    if (at == std::string::npos) {
        return "";
    }
    const std::string opening = "<action id=\"";
    const std::size_t action = policy.rfind(opening, at);
    if (action == std::string::npos) {
        return "";
    }
    const std::size_t start = action + opening.size();
    return policy.substr(start, policy.find('"', start) - start);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argv[1][0] != '/') {
        std::fputs("pkexec stand-in: give the program by its absolute path\n", stderr);
        return kNotAuthorised;
    }
    const std::string program = argv[1];
    std::string id;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(kActions, error)) {
        std::ifstream file(entry.path());
        const std::string policy{std::istreambuf_iterator<char>(file),
                                 std::istreambuf_iterator<char>()};
        id = action_for(policy, program);
        if (!id.empty()) {
            break;
        }
    }
    if (id.empty()) {
        std::fprintf(stderr, "pkexec stand-in: no action names %s\n", program.c_str());
        return kNotAuthorised;
    }
    std::fprintf(stderr, "pkexec stand-in: %s authorised for uid %u, runs %s as root\n", id.c_str(),
                 static_cast<unsigned>(::getuid()), program.c_str());
    const std::string caller = "PKEXEC_UID=" + std::to_string(::getuid());
    if (::setgid(0) != 0 || ::setuid(0) != 0) {
        std::fputs("pkexec stand-in: not installed setuid root\n", stderr);
        return kNotAuthorised;
    }
    std::vector<char*> environment{const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
                                   const_cast<char*>(caller.c_str()), nullptr};
    ::execve(program.c_str(), argv + 1, environment.data());
    std::perror("pkexec stand-in");
    return kNotAuthorised;
}
