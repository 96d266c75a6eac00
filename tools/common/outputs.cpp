#include "outputs.h"

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova::tools {

namespace {

struct Identity {
    dev_t device;
    ino_t inode;
    bool operator==(const Identity &o) const { return device == o.device && inode == o.inode; }
};

// The file a name stands for, when it exists; "-" as an input is stdin.
bool IdentityOf(const std::string &path, bool input, Identity &id, struct stat &st) {
    const int r = input && IsStdio(path) ? fstat(STDIN_FILENO, &st) : stat(path.c_str(), &st);
    if (r != 0) return false;
    id = {st.st_dev, st.st_ino};
    return st.st_ino != 0;  // a system without inode numbers tells nothing apart
}

bool Asked(const std::string &path) {
    std::fprintf(stderr, "File '%s' already exists. Overwrite? [y/N] ", path.c_str());
    std::fflush(stderr);
    char answer[16] = {};
    if (!std::fgets(answer, sizeof answer, stdin)) return false;
    return answer[0] == 'y' || answer[0] == 'Y';
}

}  // namespace

void AddOverwriteOptions(CLI::App &app, Overwrite &mode) {
    app.add_flag_callback(
        "-y,--overwrite", [&mode] { mode = Overwrite::Yes; }, "replace outputs that exist");
    app.add_flag_callback(
        "-n,--no-overwrite", [&mode] { mode = Overwrite::No; },
        "never replace an output that exists (exit with status 1 instead)");
}

Status CheckOutputs(const std::vector<std::string> &inputs, const std::vector<std::string> &outputs, Overwrite mode) {
    std::vector<std::pair<Identity, std::string>> seen;
    for (const std::string &in : inputs) {
        Identity id{};
        struct stat st {};
        if (!in.empty() && IdentityOf(in, true, id, st)) seen.emplace_back(id, in);
    }
    const size_t inputCount = seen.size();
    std::vector<std::string> names;
    for (const std::string &out : outputs) {
        if (out.empty() || IsStdio(out) || out == "/dev/stdout") continue;
        for (const std::string &n : names)
            if (n == out) return Status::Usage(out + " is named as two outputs");
        names.push_back(out);
        Identity id{};
        struct stat st {};
        const bool known = IdentityOf(out, false, id, st);
        if (!known && st.st_mode == 0) continue;  // not there yet
        for (size_t i = 0; known && i < seen.size(); ++i)
            if (seen[i].first == id)
                return Status::Usage(out + (i < inputCount ? " is the input " : " is the same file as the output ") +
                                     seen[i].second + "; refusing to write over it");
        seen.emplace_back(id, out);
        if (!S_ISREG(st.st_mode)) continue;
        if (mode == Overwrite::Yes) continue;
        bool stdinTaken = false;  // the answer cannot come from an input
        for (const std::string &in : inputs) stdinTaken = stdinTaken || IsStdio(in);
        const bool canAsk =
            mode == Overwrite::Ask && !stdinTaken && isatty(STDIN_FILENO) == 1 && isatty(STDERR_FILENO) == 1;
        if (canAsk && Asked(out)) continue;
        return Status::Usage(out + " already exists; -y overwrites it" +
                             (mode == Overwrite::No ? std::string(" (not with -n)") : std::string()));
    }
    return {};
}

void RemoveOutput(const std::string &path) {
    struct stat st {};
    if (!path.empty() && !IsStdio(path) && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        std::remove(path.c_str());
}

}  // namespace kestrova::tools
